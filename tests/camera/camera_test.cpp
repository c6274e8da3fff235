// The built servo-cam with a camera at /dev/video0, the emulated one (v4l2_camera.cpp)
// preloaded into it, on a virtual display with its serial port a pty in a private /dev: the
// turned picture from the formats and sizes cameras offer, how old the picture on screen is,
// unplugging and plugging back, and no camera at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <thread>

#include "camera_log.h"
#include "camera_run.h"
#include "frame_stamp.h"
#include "harness.h"
#include "program_facts.h"
#include "pty_pair.h"
#include "window_probe.h"

namespace {

using camera_stamp::AgeFigures;
using camera_stamp::CameraSettings;
using camera_stamp::Sample;
using support::Milliseconds;

constexpr const char* kBackLine = "[i] camera 0 delivers frames again\n";
constexpr const char* kNoCameraWarning = "can't open camera by index";
const cv::Size kAskedSize(support::kAskedFrameWidth, support::kAskedFrameHeight);
constexpr double kMarkTolerance = 4.0;
constexpr Milliseconds kLiveTimeout(10000);
// Steady state: how long to let the loop settle, then to sample the screen, and how often.
constexpr Milliseconds kSettle(1000);
constexpr Milliseconds kSampling(5000);
constexpr std::chrono::microseconds kSampleEvery(4000);
// What the window's picture may add on a machine busy with other tests, on top of the limits.
constexpr double kBusyMarginMs = 30.0;
constexpr double kBusyMarginFrames = 1.0;
// Fewer distinct pictures a second than this means frames are repeated or skipped.
constexpr double kMinDistinctPerSecond = 20.0;
// When the camera goes away, for how long, and how soon after coming back it must show.
constexpr int kLostAfterMs = 4000;
constexpr int kLostForMs = 3000;
constexpr Milliseconds kLiveAgainWithin(5000);
constexpr Milliseconds kReopenTries(3500);  // several reopen attempts, about one a second

// A file of this test's own, named after what it holds.
std::string scratchPath(const std::string& what, const std::string& extension) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "-" + test->name();
  std::replace(name.begin(), name.end(), '/', '-');
  return ::testing::TempDir() + "servo-cam-" + name + "-" + what + "-" +
         std::to_string(::getpid()) + extension;
}

// Whether the picture at the window's top-left corner is the camera's frame of that size,
// turned a quarter turn anticlockwise, marks and number included.
bool showsTurnedFrame(const cv::Mat& shot, cv::Size frame) {
  if (shot.cols < frame.width || shot.rows < frame.height) {
    return false;
  }
  const cv::Mat picture = shot(cv::Rect(cv::Point(0, 0), frame));
  const auto red = harness::centroid(picture, harness::isRed);
  const auto blue = harness::centroid(picture, harness::isBlue);
  if (!red || !blue) {
    return false;
  }
  const cv::Point2d redShown(
      camera_stamp::turnedAnticlockwise(frame, camera_stamp::redMark(frame)));
  const cv::Point2d blueShown(
      camera_stamp::turnedAnticlockwise(frame, camera_stamp::blueMark(frame)));
  return cv::norm(*red - redShown) <= kMarkTolerance &&
         cv::norm(*blue - blueShown) <= kMarkTolerance &&
         camera_stamp::readNumber(picture, true).has_value();
}

// The picture shown without a camera: black but for a line of text in its middle.
bool showsNoPicture(const cv::Mat& shot) {
  if (shot.cols < kAskedSize.width || shot.rows < kAskedSize.height) {
    return false;
  }
  const cv::Mat picture = shot(cv::Rect(cv::Point(0, 0), kAskedSize));
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  const cv::Rect textBand(0, kAskedSize.height / 2 - 40, kAskedSize.width, 80);
  cv::Mat outside = grey.clone();
  outside(textBand).setTo(0);
  return cv::countNonZero(outside > 40) == 0 && cv::countNonZero(grey(textBand) > 100) > 200;
}

class CameraProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const support::Outcome runnable = harness::servoCamRunnable(); !runnable.ok) {
      GTEST_SKIP() << runnable.reason;
    }
    if (::access("/dev/video0", F_OK) == 0) {
      GTEST_SKIP() << "this machine has a /dev/video0 of its own; the tests need it free";
    }
    if (const support::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
    camera.logPath = scratchPath("log", ".txt");
  }

  // What a passing test leaves behind goes; a failing one's files stay for a look.
  void TearDown() override {
    if (!HasFailure()) {
      ::unlink(camera.logPath.c_str());
      for (const std::string& shot : shots) {
        ::unlink(shot.c_str());
      }
    }
  }

  // Starts servo-cam, with the emulated camera unless withoutCamera, and waits for its window.
  void startProgram(bool withCamera = true) {
    ASSERT_TRUE(port.isOpen());
    port.startReading();
    support::ProcessOptions options =
        harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.slavePath());
    if (withCamera) {
      options = camera_stamp::withCamera(options, V4L2_CAMERA_LIBRARY, camera);
    }
    const support::Outcome started = program.start(options);
    ASSERT_TRUE(started.ok) << started.reason;
    ASSERT_TRUE(program.output().waitFor(harness::kOkLine, harness::kStartTimeout))
        << "stdout: " << program.output().text() << "\nstderr: " << program.errors().text();
    port.closeSlave();
    const auto found =
        harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kLiveTimeout);
    ASSERT_TRUE(found) << "no window \"capture\"; stderr: " << program.errors().text();
    window = *found;
  }

  // Screenshots the window until accepts holds, kLiveTimeout at most; the last shot.
  cv::Mat shotUntil(const std::string& what, const std::function<bool(const cv::Mat&)>& accepts) {
    shotPath = scratchPath(what, ".png");
    shots.push_back(shotPath);
    return harness::screenshotUntil(display.name(), window, shotPath, kLiveTimeout, accepts);
  }

  void endWithEscape() {
    ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
    EXPECT_EQ(program.waitForExit(harness::kExitTimeout), std::optional<int>(0))
        << "stderr: " << program.errors().text();
  }

  // Samples the window once its picture is live and has settled.
  std::vector<Sample> sampleSteadyState() {
    camera_stamp::WindowProbe probe;
    const support::Outcome opened = probe.open(display.name(), window, kAskedSize);
    EXPECT_TRUE(opened.ok) << opened.reason;
    if (!opened.ok) {
      return {};
    }
    std::this_thread::sleep_for(kSettle);
    return camera_stamp::sampleWindow(probe, kSampling, kSampleEvery);
  }

  harness::VirtualDisplay display;
  support::PtyPair port;
  support::Process program;
  harness::WindowId window = 0;
  CameraSettings camera;
  std::string shotPath;  // the latest shot
  std::vector<std::string> shots;
};

// ------------------------------------------------------------------ the turned picture

struct CameraCase {
  const char* name;
  const char* format;
  const char* sizes;
  cv::Size shown;  // the size the program gets for its 640x480 request
};

// Names the case in test listings instead of its bytes.
void PrintTo(const CameraCase& testCase, std::ostream* out) { *out << testCase.name; }

const CameraCase kCameraCases[] = {
    {"yuyv", "YUYV", "640x480", {640, 480}},
    {"mjpeg", "MJPEG", "640x480", {640, 480}},
    {"only_1280x720", "YUYV", "1280x720", {1280, 720}},
    {"only_320x240", "MJPEG", "320x240", {320, 240}},
    {"nearest_of_several", "YUYV", "320x240,800x600,1280x720", {800, 600}},
};

class CameraFormatTest : public CameraProgramTest,
                         public ::testing::WithParamInterface<CameraCase> {};

TEST_P(CameraFormatTest, ShowsTheLiveFrameTurnedAtTheSizeTheCameraGives) {
  camera.format = GetParam().format;
  camera.sizes = GetParam().sizes;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const cv::Size frame = GetParam().shown;

  const cv::Mat first = shotUntil(
      GetParam().name, [&](const cv::Mat& shot) { return showsTurnedFrame(shot, frame); });
  ASSERT_TRUE(showsTurnedFrame(first, frame)) << "see " << shotPath;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, frame.width) << "the window does not take the picture's size";
  // Live: a later shot shows a later frame.
  const auto firstNumber = camera_stamp::readNumber(first(cv::Rect({0, 0}, frame)), true);
  const cv::Mat later = shotUntil(GetParam().name, [&](const cv::Mat& shot) {
    if (!showsTurnedFrame(shot, frame)) {
      return false;
    }
    const auto number = camera_stamp::readNumber(shot(cv::Rect({0, 0}, frame)), true);
    return number && *number > *firstNumber;
  });
  EXPECT_TRUE(showsTurnedFrame(later, frame)) << "the picture stood still; see " << shotPath;

  EXPECT_EQ(program.errors().text().find(harness::kNoFrameLine), std::string::npos)
      << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  EXPECT_TRUE(log.unanswered.empty()) << "the program asked what the camera does not answer";
  if (!HasFailure()) {
    ::unlink(shotPath.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraFormatTest, ::testing::ValuesIn(kCameraCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the picture's age

struct RateCase {
  const char* name;
  int framesPerSecond;
  double ageLimitMs;  // the mean age on screen the program keeps to
};

void PrintTo(const RateCase& testCase, std::ostream* out) { *out << testCase.name; }

const RateCase kRateCases[] = {{"fps30", 30, 50.0}, {"fps60", 60, 40.0}};

class PictureAgeTest : public CameraProgramTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PictureAgeTest, OnScreenThePictureIsAboutAFrameOld) {
  camera.framesPerSecond = GetParam().framesPerSecond;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(showsTurnedFrame(
      shotUntil(GetParam().name,
                [&](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath;
  ::unlink(shotPath.c_str());

  const std::vector<Sample> samples = sampleSteadyState();
  const AgeFigures figures =
      camera_stamp::ageFigures(samples, camera_stamp::readCameraLog(camera.logPath));
  RecordProperty("mean_age_ms", std::to_string(figures.meanAgeMs));
  RecordProperty("distinct_per_second", std::to_string(figures.distinctPerSecond));
  EXPECT_GT(figures.readSamples, figures.unreadSamples) << "the frame number was mostly unreadable";
  EXPECT_LE(figures.meanAgeMs, GetParam().ageLimitMs + kBusyMarginMs)
      << "max " << figures.maxAgeMs << " ms, " << figures.distinctPerSecond << " frames/s";
  EXPECT_GE(figures.distinctPerSecond, kMinDistinctPerSecond);
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

// After the sliders held the loop: the first new picture, and how soon it comes. At 60 fps a
// slider's pause outlasts the driver's queue.
TEST_P(PictureAgeTest, AfterASliderDragThePictureIsCurrentAtOnce) {
  camera.framesPerSecond = GetParam().framesPerSecond;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const std::vector<harness::SliderTrack> tracks = harness::waitForSliderTracks(
      display.name(), window, scratchPath("tracks", ".png"), kLiveTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount);
  camera_stamp::WindowProbe probe;
  const support::Outcome opened = probe.open(display.name(), window, kAskedSize);
  ASSERT_TRUE(opened.ok) << opened.reason;

  const harness::SliderDrag& drag = harness::kSliderDrags[0];
  std::vector<Sample> samples;
  std::thread sampler(
      [&] { samples = camera_stamp::sampleWindow(probe, Milliseconds(4000), kSampleEvery); });
  std::this_thread::sleep_for(Milliseconds(500));
  const bool dragged = harness::dragSliderToEnd(display.name(), window, tracks[0], drag.end);
  std::vector<harness::ReceivedFrame> frames;
  const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, 0, frames);
  sampler.join();
  ASSERT_TRUE(dragged);
  ASSERT_TRUE(sent.ok) << sent.reason;

  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  const auto nanoseconds = [](support::Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  };
  const camera_stamp::Nanoseconds pauseEnd =
      nanoseconds(frames.back().at) +
      std::chrono::duration_cast<std::chrono::nanoseconds>(support::kFramePause).count();
  // The picture on screen as the last pause ends, then the first one after it.
  std::optional<std::uint32_t> atPauseEnd;
  std::optional<Sample> firstAfter;
  for (const Sample& sample : samples) {
    if (!sample.number) {
      continue;
    }
    if (sample.at <= pauseEnd) {
      atPauseEnd = sample.number;
    } else if (!firstAfter && sample.number != atPauseEnd) {
      firstAfter = sample;
    }
  }
  ASSERT_TRUE(firstAfter) << "no new picture after the drag";
  const double framesOld = static_cast<double>(firstAfter->at - log.takenAt(*firstAfter->number)) /
                           static_cast<double>(log.period);
  EXPECT_LE(framesOld, 2.0 + kBusyMarginFrames) << "the first picture after the drag is old";
  const double currentAfterMs = static_cast<double>(firstAfter->at - pauseEnd) / 1e6;
  EXPECT_LE(currentAfterMs, static_cast<double>(support::kFramePause.count()) + kBusyMarginMs)
      << "the picture was not current again soon after the drag";
  RecordProperty("first_after_drag_frames_old", std::to_string(framesOld));
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

INSTANTIATE_TEST_SUITE_P(Rates, PictureAgeTest, ::testing::ValuesIn(kRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ losing the camera

// A camera that goes away for a while: unplugged (its descriptor dead, the node gone) or
// stalled (still open and answering, but delivering nothing).
struct LossCase {
  const char* name;
  bool unplug;  // otherwise it stalls
};

void PrintTo(const LossCase& testCase, std::ostream* out) { *out << testCase.name; }

const LossCase kLossCases[] = {{"unplugged", true}, {"stalled", false}};

class CameraLossTest : public CameraProgramTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(CameraLossTest, IsReportedShownAsMissingAndTakenBackWhenItReturns) {
  if (GetParam().unplug) {
    camera.unplugAfterMs = kLostAfterMs;
    camera.replugAfterMs = kLostForMs;
  } else {
    camera.stallAfterMs = kLostAfterMs;
    camera.stallForMs = kLostForMs;
  }
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(showsTurnedFrame(
      shotUntil("before", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath;

  ASSERT_TRUE(program.errors().waitFor(harness::kNoFrameLine, kLiveTimeout))
      << "the loss went unreported; stderr: " << program.errors().text();
  EXPECT_TRUE(showsNoPicture(shotUntil("lost", showsNoPicture)))
      << "the window does not say that no picture comes; see " << shotPath;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, kAskedSize.width);
  // The sliders still send while the camera is away.
  const std::vector<harness::SliderTrack> tracks = harness::waitForSliderTracks(
      display.name(), window, scratchPath("tracks", ".png"), kLiveTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount);
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), window, tracks[0], harness::SliderEnd::Right));
  std::vector<harness::ReceivedFrame> frames;
  const harness::Outcome sent =
      harness::awaitDragFrames(port.far(), harness::kSliderDrags[0], 0, frames);
  EXPECT_TRUE(sent.ok) << sent.reason;

  const auto backAt = program.errors().waitFor(
      kBackLine, Milliseconds(kLostAfterMs + kLostForMs) + kLiveAgainWithin + kLiveTimeout);
  ASSERT_TRUE(backAt) << "the camera was not taken back; stderr: " << program.errors().text();
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  if (GetParam().unplug) {
    ASSERT_EQ(log.unplugs, 1);
    ASSERT_EQ(log.replugs, 1);
  } else {
    ASSERT_EQ(log.stalls, 1);
    ASSERT_EQ(log.resumes, 1);
  }
  const auto returnedAt = support::Clock::time_point(std::chrono::nanoseconds(
      log.epoch + (camera_stamp::Nanoseconds(kLostAfterMs) + kLostForMs) * 1000000));
  EXPECT_LE(*backAt - returnedAt, kLiveAgainWithin);
  EXPECT_TRUE(showsTurnedFrame(
      shotUntil("back", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath;

  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(harness::occurrences(program.errors().text(), harness::kNoFrameLine), 1u);
  EXPECT_EQ(harness::occurrences(program.errors().text(), kBackLine), 1u);
}

INSTANTIATE_TEST_SUITE_P(Losses, CameraLossTest, ::testing::ValuesIn(kLossCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With a live picture, each pass shows the window again: closed by the window manager it must
// end the program rather than come back.
TEST_F(CameraProgramTest, ClosingTheWindowOfALivePictureEndsIt) {
  harness::WindowManager manager;
  if (const support::Outcome started = manager.start(display.name()); !started.ok) {
    GTEST_SKIP() << "no window manager: " << started.reason;
  }
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const cv::Mat live =
      shotUntil("live", [&](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); });
  ASSERT_TRUE(showsTurnedFrame(live, kAskedSize)) << "see " << shotPath;

  ASSERT_TRUE(harness::closeWindow(display.name(), window));
  EXPECT_EQ(program.waitForExit(harness::kExitTimeout), std::optional<int>(0))
      << "the program ran on after its window was closed; stderr: " << program.errors().text();
  EXPECT_TRUE(port.far().waitForEnd(harness::kExitTimeout)) << "the port was not closed";
}

TEST_F(CameraProgramTest, WithoutACameraTheWindowSaysSoAtFullSizeAndKeepsTryingQuietly) {
  ASSERT_NO_FATAL_FAILURE(startProgram(false));
  ASSERT_TRUE(program.errors().waitFor(harness::kNoFrameLine, kLiveTimeout));
  const cv::Mat shot = shotUntil("no-camera", showsNoPicture);
  EXPECT_TRUE(showsNoPicture(shot)) << "see " << shotPath;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, kAskedSize.width);
  EXPECT_GT(geometry->height, kAskedSize.height);
  const std::vector<harness::SliderTrack> tracks = harness::findSliderTracks(shot);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "see " << shotPath;
  EXPECT_GT(tracks[0].lastWhite - tracks[0].firstWhite, kAskedSize.width / 2)
      << "the sliders are short; see " << shotPath;

  const std::size_t warnings = harness::occurrences(program.errors().text(), kNoCameraWarning);
  std::this_thread::sleep_for(kReopenTries);
  EXPECT_EQ(harness::occurrences(program.errors().text(), kNoCameraWarning), warnings)
      << "the tries to reopen the camera fill the console: " << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(harness::occurrences(program.errors().text(), harness::kNoFrameLine), 1u);
  if (!HasFailure()) {
    ::unlink(shotPath.c_str());
  }
}

}  // namespace
