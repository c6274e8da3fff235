// The built servo-cam with a camera at /dev/video0, the emulated one (v4l2_camera.cpp)
// preloaded into it, on a virtual display with its serial port a pty in a private /dev: the
// turned picture from the formats and sizes cameras offer, how old the picture on screen is,
// the quirks of real drivers, a camera that is slow, stalls or is away while the window stays
// quick, unplugging and plugging back, and no camera at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
constexpr const char* kBusyLine =
    "[!] camera 0 is busy: another program is using it; trying again every second\n";
const cv::Size kAskedSize(support::kAskedFrameWidth, support::kAskedFrameHeight);
constexpr double kMarkTolerance = 4.0;
constexpr Milliseconds kLiveTimeout(10000);
// Steady state: how long to let the loop settle, then to sample the screen, and how often.
constexpr Milliseconds kSettle(1000);
constexpr Milliseconds kSampling(5000);
constexpr std::chrono::microseconds kSampleEvery(4000);
// What the window's picture may add on a machine busy with other tests, on top of the limit.
constexpr double kBusyMarginFrames = 1.0;
// When the camera goes away, for how long, and how soon after coming back it must show.
constexpr int kLostAfterMs = 4000;
constexpr int kLostForMs = 3000;
constexpr Milliseconds kLiveAgainWithin(5000);
constexpr Milliseconds kReopenTries(3500);  // several reopen attempts, about one a second
// No idle pool of workers: the window's thread, the camera's, and the toolkit's few.
constexpr int kMostThreads = 8;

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

// The same for a camera without colours: the number, turned, where the turned frame has it.
bool showsTurnedNumber(const cv::Mat& shot, cv::Size frame) {
  return shot.cols >= frame.width && shot.rows >= frame.height &&
         camera_stamp::readNumber(shot(cv::Rect(cv::Point(0, 0), frame)), true).has_value();
}

// The turned frame, in colour unless the camera sends grey.
bool showsTurned(const cv::Mat& shot, cv::Size frame, const std::string& format) {
  return format == "GREY" ? showsTurnedNumber(shot, frame) : showsTurnedFrame(shot, frame);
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

// The lines of stderr that are not the program's own ("[i] ..." and "[!] ..."): OpenCV's
// warnings and whatever else a library prints.
std::vector<std::string> foreignLines(const std::string& text) {
  std::vector<std::string> foreign;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[i] ", 0) != 0 && line.rfind("[!] ", 0) != 0) {
      foreign.push_back(line);
    }
  }
  return foreign;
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
    // Qt says on stderr when it has to make a runtime directory of its own.
    std::string runtime = scratchPath("runtime", "-XXXXXX");
    if (::mkdtemp(runtime.data()) != nullptr) {
      runtimeDir = runtime;
    }
  }

  // What a passing test leaves behind goes; a failing one's files stay for a look.
  void TearDown() override {
    if (!HasFailure()) {
      ::unlink(camera.logPath.c_str());
      for (const std::string& shot : shots) {
        ::unlink(shot.c_str());
      }
    }
    if (!runtimeDir.empty()) {
      support::runTool({"rm", "-rf", runtimeDir});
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
    if (!runtimeDir.empty()) {
      options.environment.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    }
    if (everyBackEnd) {
      // As on a user's machine: OpenCV's own choice of back end may try them all.
      auto& environment = options.environment;
      environment.erase(std::remove_if(environment.begin(), environment.end(),
                                       [](const std::string& entry) {
                                         return entry.rfind("OPENCV_VIDEOIO_PRIORITY_", 0) == 0;
                                       }),
                        environment.end());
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
  std::string runtimeDir;     // the program's XDG_RUNTIME_DIR
  bool everyBackEnd = false;  // leave gPhoto2 in OpenCV's choice, as it is outside the tests
  std::string shotPath;       // the latest shot
  std::vector<std::string> shots;
};

// ------------------------------------------------------------------ the turned picture

struct CameraCase {
  const char* name;
  const char* format;
  const char* sizes;
  cv::Size shown;      // the size the program gets for its 640x480 request
  int rowPadding = 0;  // bytes after each row, as drivers align them
};

// Names the case in test listings instead of its bytes.
void PrintTo(const CameraCase& testCase, std::ostream* out) { *out << testCase.name; }

const CameraCase kCameraCases[] = {
    {"yuyv", "YUYV", "640x480", {640, 480}},
    {"mjpeg", "MJPEG", "640x480", {640, 480}},
    {"nv12", "NV12", "640x480", {640, 480}},
    {"yu12", "YU12", "640x480", {640, 480}},
    {"rgb24", "RGB24", "640x480", {640, 480}},
    {"grey", "GREY", "640x480", {640, 480}},
    {"uyvy", "UYVY", "640x480", {640, 480}},
    {"bayer_bggr", "BGGR", "640x480", {640, 480}},
    {"bayer_grbg", "GRBG", "640x480", {640, 480}},
    {"yuyv_padded_rows", "YUYV", "640x480", {640, 480}, 64},
    {"nv12_padded_rows", "NV12", "640x480", {640, 480}, 64},
    {"yu12_padded_rows", "YU12", "640x480", {640, 480}, 64},
    {"only_1280x720", "YUYV", "1280x720", {1280, 720}},
    {"only_320x240", "MJPEG", "320x240", {320, 240}},
    {"nearest_of_several", "YUYV", "320x240,800x600,1280x720", {800, 600}},
};

class CameraFormatTest : public CameraProgramTest,
                         public ::testing::WithParamInterface<CameraCase> {};

TEST_P(CameraFormatTest, ShowsTheLiveFrameTurnedAtTheSizeTheCameraGives) {
  camera.format = GetParam().format;
  camera.sizes = GetParam().sizes;
  camera.rowPadding = GetParam().rowPadding;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const cv::Size frame = GetParam().shown;

  const auto shows = [&](const cv::Mat& shot) { return showsTurned(shot, frame, camera.format); };
  const cv::Mat first = shotUntil(GetParam().name, shows);
  ASSERT_TRUE(shows(first)) << "see " << shotPath;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, frame.width) << "the window does not take the picture's size";
  // Live: a later shot shows a later frame.
  const auto firstNumber = camera_stamp::readNumber(first(cv::Rect({0, 0}, frame)), true);
  const cv::Mat later = shotUntil(GetParam().name, [&](const cv::Mat& shot) {
    if (!shows(shot)) {
      return false;
    }
    const auto number = camera_stamp::readNumber(shot(cv::Rect({0, 0}, frame)), true);
    return number && *number > *firstNumber;
  });
  EXPECT_TRUE(shows(later)) << "the picture stood still; see " << shotPath;

  EXPECT_EQ(program.errors().text().find(harness::kNoFrameLine), std::string::npos)
      << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(foreignLines(program.errors().text()), std::vector<std::string>{});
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
  double shownShare;  // of the frames the camera made, at least this many distinct on screen
};

void PrintTo(const RateCase& testCase, std::ostream* out) { *out << testCase.name; }

// Fewer means frames are repeated or skipped; Xvfb need not paint 60 a second.
const RateCase kRateCases[] = {{"fps30", 30, 2.0 / 3}, {"fps60", 60, 1.0 / 3}};

class PictureAgeTest : public CameraProgramTest, public ::testing::WithParamInterface<RateCase> {};

// The picture's age on screen is recorded, not bounded: it is the machine's as much as the
// program's (camera_latency measures it).
TEST_P(PictureAgeTest, OnScreenThePicturesAreTheCamerasFramesInTurn) {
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
  EXPECT_GE(static_cast<double>(figures.distinctShown),
            GetParam().shownShare * static_cast<double>(figures.wholeFramesMade))
      << "shown of made; mean age " << figures.meanAgeMs << " ms, max " << figures.maxAgeMs
      << " ms";
  const auto threads = camera_stamp::threadCounts(program.id());
  ASSERT_TRUE(threads);
  RecordProperty("threads", std::to_string(threads->threads));
  EXPECT_LE(threads->threads, kMostThreads) << "an idle pool of workers beside the loop";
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
  RecordProperty("first_after_drag_frames_old", std::to_string(framesOld));
  RecordProperty("current_after_drag_ms", std::to_string(currentAfterMs));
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

// Away for less than 2.5 s: unplugged and back at once, or silent for a second. The picture
// goes on where it left off, and no loss is reported: only 2.5 s without a frame is one.
struct BriefCase {
  const char* name;
  void (*apply)(CameraSettings&);
};

void PrintTo(const BriefCase& testCase, std::ostream* out) { *out << testCase.name; }

constexpr int kBriefFromMs = 3000;
const BriefCase kBriefCases[] = {
    {"unplugged_for_half_a_second",
     [](CameraSettings& c) {
       c.unplugAfterMs = kBriefFromMs;
       c.replugAfterMs = 500;
     }},
    {"silent_for_a_second",
     [](CameraSettings& c) {
       c.stallAfterMs = kBriefFromMs;
       c.stallForMs = 1000;
     }},
};

class BriefLossTest : public CameraProgramTest, public ::testing::WithParamInterface<BriefCase> {};

TEST_P(BriefLossTest, IsNoLoss) {
  GetParam().apply(camera);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(showsTurnedFrame(
      shotUntil("before", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath;
  // A picture of a frame made well after the camera was back.
  const std::uint32_t afterwards =
      static_cast<std::uint32_t>((kBriefFromMs + 3000) / (1000 / camera.framesPerSecond));
  const cv::Mat later = shotUntil("after", [&](const cv::Mat& shot) {
    if (!showsTurnedFrame(shot, kAskedSize)) {
      return false;
    }
    const auto number = camera_stamp::readNumber(shot(cv::Rect({0, 0}, kAskedSize)), true);
    return number && *number >= afterwards;
  });
  EXPECT_TRUE(showsTurnedFrame(later, kAskedSize)) << "see " << shotPath;
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  EXPECT_EQ(log.unplugs + log.stalls, 1) << "the camera was not away";
  const std::string errors = program.errors().text();
  EXPECT_EQ(harness::occurrences(errors, harness::kNoFrameLine), 0u) << errors;
  EXPECT_EQ(harness::occurrences(errors, kBackLine), 0u) << errors;
  EXPECT_EQ(foreignLines(errors), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Brief, BriefLossTest, ::testing::ValuesIn(kBriefCases),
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

// The libraries process has mapped whose paths hold one of names.
std::vector<std::string> mappedLibraries(pid_t process, std::initializer_list<const char*> names) {
  std::ifstream maps("/proc/" + std::to_string(process) + "/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t path = line.find('/');
    if (path == std::string::npos) {
      continue;
    }
    const std::string library = line.substr(path);
    for (const char* name : names) {
      if (library.find(name) != std::string::npos) {
        found.insert(library);
      }
    }
  }
  return {found.begin(), found.end()};
}

// The libraries of a display's OpenGL driver that process has loaded: Mesa's drivers and the
// LLVM they bring hold more of a process's own memory than the rest of its window.
std::vector<std::string> openGlDriverLibraries(pid_t process) {
  return mappedLibraries(process, {"_dri.so", "libgallium", "libLLVM"});
}

// OpenCV's window draws its picture in software: an OpenGL driver loaded for it is memory
// spent on nothing.
TEST_F(CameraProgramTest, ALivePictureLoadsNoOpenGlDriver) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const cv::Mat live =
      shotUntil("live", [&](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); });
  ASSERT_TRUE(showsTurnedFrame(live, kAskedSize)) << "see " << shotPath;
  EXPECT_EQ(openGlDriverLibraries(program.id()), std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

// Camera 0 is read through V4L2 and its JPEG images decoded with libjpeg: OpenCV's capture
// and image decoding, and GDAL, GDCM, Poppler and FFmpeg they bring, are memory spent on
// nothing.
TEST_F(CameraProgramTest, ALivePictureLoadsNoOpenCvCaptureOrImageDecoding) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const cv::Mat live =
      shotUntil("live", [&](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); });
  ASSERT_TRUE(showsTurnedFrame(live, kAskedSize)) << "see " << shotPath;
  EXPECT_EQ(mappedLibraries(program.id(), {"libopencv_videoio", "libopencv_imgcodecs", "libgdal",
                                           "libgdcm", "libpoppler", "libavcodec"}),
            std::vector<std::string>{});
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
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

  const std::string said = program.errors().text();
  std::this_thread::sleep_for(kReopenTries);
  EXPECT_EQ(program.errors().text(), said)
      << "the tries to reopen the camera fill the console: " << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  // One line, the program's own: none of OpenCV's, GStreamer's or libjpeg's.
  EXPECT_EQ(harness::occurrences(program.errors().text(), harness::kNoFrameLine), 1u);
  EXPECT_EQ(foreignLines(program.errors().text()), std::vector<std::string>{});
  if (!HasFailure()) {
    ::unlink(shotPath.c_str());
  }
}

// ------------------------------------------------------------------ what drivers get wrong

// A driver that reports what is not so, sends buffers that hold no picture, or is merely slow:
// the picture is as current as a well-behaved camera's, no loss is reported, and stderr has
// nothing but the program's lines.
struct QuirkCase {
  const char* name;
  void (*apply)(CameraSettings&);
};

void PrintTo(const QuirkCase& testCase, std::ostream* out) { *out << testCase.name; }

void spoilEvery(CameraSettings& c, const char* format, int every, const char* kind) {
  c.format = format;
  c.badEvery = every;
  c.badKind = kind;
}

const QuirkCase kQuirkCases[] = {
    {"reports_0_over_0", [](CameraSettings& c) { c.reportedInterval = "0/0"; }},
    {"reports_1_over_0", [](CameraSettings& c) { c.reportedInterval = "1/0"; }},
    {"reports_5_fps", [](CameraSettings& c) { c.reportedInterval = "1/5"; }},
    {"reports_30_sends_60",
     [](CameraSettings& c) {
       c.framesPerSecond = 60;
       c.reportedInterval = "1/30";
     }},
    {"no_g_parm", [](CameraSettings& c) { c.noParm = true; }},
    {"stamps_from_wall_clock", [](CameraSettings& c) { c.stampClock = "REALTIME"; }},
    {"stamps_50ms_ahead", [](CameraSettings& c) { c.stampShiftMs = 50; }},
    {"empty_mjpeg_buffers",
     [](CameraSettings& c) {
       c.format = "MJPEG";
       c.badEvery = 20;
       c.badKind = "EMPTY";
     }},
    {"truncated_mjpeg_buffers",
     [](CameraSettings& c) {
       c.format = "MJPEG";
       c.badEvery = 10;
       c.badKind = "TRUNCATED";
     }},
    {"garbled_mjpeg_buffers",
     [](CameraSettings& c) {
       c.format = "MJPEG";
       c.badEvery = 10;
       c.badKind = "GARBAGE";
     }},
    // Buffers that hold no whole picture, in every format taken: flagged as damaged by the
    // driver, cut short, or empty.
    {"flagged_yuyv_buffers", [](CameraSettings& c) { spoilEvery(c, "YUYV", 10, "FLAGGED"); }},
    {"truncated_yuyv_buffers", [](CameraSettings& c) { spoilEvery(c, "YUYV", 10, "TRUNCATED"); }},
    {"empty_yuyv_buffers", [](CameraSettings& c) { spoilEvery(c, "YUYV", 10, "EMPTY"); }},
    {"flagged_mjpeg_buffers", [](CameraSettings& c) { spoilEvery(c, "MJPEG", 10, "FLAGGED"); }},
    {"truncated_nv12_buffers", [](CameraSettings& c) { spoilEvery(c, "NV12", 10, "TRUNCATED"); }},
    {"flagged_nv12_buffers", [](CameraSettings& c) { spoilEvery(c, "NV12", 10, "FLAGGED"); }},
    {"truncated_yu12_buffers", [](CameraSettings& c) { spoilEvery(c, "YU12", 10, "TRUNCATED"); }},
    {"empty_rgb24_buffers", [](CameraSettings& c) { spoilEvery(c, "RGB24", 10, "EMPTY"); }},
    {"flagged_grey_buffers", [](CameraSettings& c) { spoilEvery(c, "GREY", 10, "FLAGGED"); }},
    {"flagged_uyvy_buffers", [](CameraSettings& c) { spoilEvery(c, "UYVY", 10, "FLAGGED"); }},
    {"flagged_bggr_buffers", [](CameraSettings& c) { spoilEvery(c, "BGGR", 10, "FLAGGED"); }},
    // Whole images that libjpeg warns about: padding before the end marker.
    {"padded_mjpeg_images",
     [](CameraSettings& c) {
       c.format = "MJPEG";
       c.padJpeg = true;
     }},
    // Reads that fail now and then: no loss, no picture missed but the failed one.
    {"eio_once_in_30_reads",
     [](CameraSettings& c) {
       c.failEvery = 30;
       c.failError = "EIO";
     }},
    // An EIO that hands its buffer out all the same: every buffer goes back to the driver.
    {"eio_that_takes_the_buffer",
     [](CameraSettings& c) {
       c.failEvery = 10;
       c.failError = "EIO";
       c.failTakesBuffer = true;
     }},
    {"eagain_runs_of_12",
     [](CameraSettings& c) {
       c.failEvery = 60;
       c.failRun = 12;
       c.failError = "EAGAIN";
     }},
    // OpenCV's raw mode hands these over at the length of the image before.
    {"mjpeg_every_other_1_byte_longer",
     [](CameraSettings& c) {
       c.format = "MJPEG";
       c.jpegGrowth = 1;
     }},
    {"mjpeg_every_other_2_bytes_longer",
     [](CameraSettings& c) {
       c.format = "MJPEG";
       c.jpegGrowth = 2;
     }},
    // Multi-planar capture alone (Rockchip, the Raspberry Pi 5's front end), spoiled buffers
    // included.
    {"multi_planar_only", [](CameraSettings& c) { c.caps = "MPLANE"; }},
    {"multi_planar_flagged_mjpeg",
     [](CameraSettings& c) {
       c.caps = "MPLANE";
       spoilEvery(c, "MJPEG", 10, "FLAGGED");
     }},
    {"slow_start_2s", [](CameraSettings& c) { c.firstFrameAfterMs = 2000; }},
    {"fps2", [](CameraSettings& c) { c.framesPerSecond = 2; }},
    {"fps1", [](CameraSettings& c) { c.framesPerSecond = 1; }},
};

// The share of the camera's good frames that must show as distinct pictures.
constexpr double kShownShare = 0.7;

class CameraQuirkTest : public CameraProgramTest,
                        public ::testing::WithParamInterface<QuirkCase> {};

TEST_P(CameraQuirkTest, ThePictureIsAsCurrentAsAWellBehavedCamerasAndStderrHasOnlyOurLines) {
  GetParam().apply(camera);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const auto shows = [&](const cv::Mat& shot) {
    return showsTurned(shot, kAskedSize, camera.format);
  };
  ASSERT_TRUE(shows(shotUntil(GetParam().name, shows)))
      << "see " << shotPath << "; stderr: " << program.errors().text();
  ::unlink(shotPath.c_str());

  const std::vector<Sample> samples = sampleSteadyState();
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  const AgeFigures figures = camera_stamp::ageFigures(samples, log);
  const auto showsBadFrame = [&](const Sample& sample) {
    return sample.number &&
           std::find(log.bad.begin(), log.bad.end(), *sample.number) != log.bad.end();
  };
  EXPECT_EQ(std::count_if(samples.begin(), samples.end(), showsBadFrame), 0)
      << "a buffer without a whole picture was shown";
  const double periodMs = 1000.0 / camera.framesPerSecond;
  RecordProperty("mean_age_ms", std::to_string(figures.meanAgeMs));
  RecordProperty("distinct_per_second", std::to_string(figures.distinctPerSecond));
  EXPECT_GT(figures.readSamples, figures.unreadSamples) << "the frame number was mostly unreadable";
  EXPECT_GE(static_cast<double>(figures.distinctShown),
            static_cast<double>(figures.wholeFramesMade) * kShownShare)
      << "shown of made; mean age " << figures.meanAgeMs << " ms (a frame period is " << periodMs
      << " ms)";
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(program.errors().text().find(harness::kNoFrameLine), std::string::npos)
      << "a camera that delivers was called lost";
  EXPECT_EQ(foreignLines(program.errors().text()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Quirks, CameraQuirkTest, ::testing::ValuesIn(kQuirkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a camera another program holds

// Held by another program for a while after the start: its buffers refused, or its format too.
struct BusyCase {
  const char* name;
  bool formatRefused;
};

void PrintTo(const BusyCase& testCase, std::ostream* out) { *out << testCase.name; }

const BusyCase kBusyCases[] = {{"buffers_refused", false}, {"format_refused_too", true}};

constexpr int kBusyForMs = 3000;

class CameraBusyTest : public CameraProgramTest, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(CameraBusyTest, IsNamedBusyOnceAndShownOnceFree) {
  camera.busyMs = kBusyForMs;
  camera.busyFormat = GetParam().formatRefused;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(program.errors().waitFor(kBusyLine, kLiveTimeout))
      << "stderr: " << program.errors().text();
  EXPECT_TRUE(showsTurnedFrame(
      shotUntil("free", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath;
  ASSERT_TRUE(program.errors().waitFor(kBackLine, kLiveTimeout))
      << "stderr: " << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  EXPECT_GE(log.busyRefusals, 2) << "the camera was not tried again while held";
  const std::string errors = program.errors().text();
  EXPECT_EQ(harness::occurrences(errors, kBusyLine), 1u) << errors;
  EXPECT_EQ(harness::occurrences(errors, harness::kNoFrameLine), 1u) << errors;
  EXPECT_EQ(harness::occurrences(errors, kBackLine), 1u) << errors;
  EXPECT_EQ(foreignLines(errors), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Busy, CameraBusyTest, ::testing::ValuesIn(kBusyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a camera that refuses, or
// is not one

// A node servo-cam cannot take a picture from: the reason is named once on stderr, with what
// to do, and the camera is tried again about once a second, not over and over.
struct RefusalCase {
  const char* name;
  void (*apply)(CameraSettings&);
  const char* line;
};

void PrintTo(const RefusalCase& testCase, std::ostream* out) { *out << testCase.name; }

const RefusalCase kRefusalCases[] = {
    {"open_denied", [](CameraSettings& c) { c.openError = "EACCES"; },
     "[!] cannot open /dev/video0: Permission denied (cameras belong to the group video: sudo "
     "usermod -aG video $USER, then log in again)\n"},
    {"metadata_node", [](CameraSettings& c) { c.caps = "METADATA"; },
     "[!] /dev/video0 is not a camera's capture node (a metadata or codec node, say); the camera "
     "may be another /dev/videoN (v4l2-ctl --list-devices tells)\n"},
    {"codec_node", [](CameraSettings& c) { c.caps = "M2M"; },
     "[!] /dev/video0 is not a camera's capture node (a metadata or codec node, say); the camera "
     "may be another /dev/videoN (v4l2-ctl --list-devices tells)\n"},
    {"read_only", [](CameraSettings& c) { c.caps = "READ"; },
     "[!] /dev/video0 offers its frames only through read(), not the streaming I/O servo-cam "
     "takes\n"},
    {"h264_only", [](CameraSettings& c) { c.offers = "H264"; },
     "[!] /dev/video0 offers only H264, no format servo-cam reads; the camera may have another "
     "/dev/videoN that offers one (v4l2-ctl --list-devices tells)\n"},
    {"raw_bayer_only", [](CameraSettings& c) { c.offers = "pRAA,RG10"; },
     "[!] /dev/video0 offers only raw Bayer (pRAA, RG10): the camera needs libcamera; start "
     "servo-cam as libcamerify servo-cam (package libcamera-v4l2)\n"},
    {"multi_planar_h264_only",
     [](CameraSettings& c) {
       c.caps = "MPLANE";
       c.offers = "H264";
     },
     "[!] /dev/video0 offers only H264, no format servo-cam reads; the camera may have another "
     "/dev/videoN that offers one (v4l2-ctl --list-devices tells)\n"},
    {"stream_never_starts",
     [](CameraSettings& c) {
       c.offers = "YUYV,MJPEG";
       c.streamOnError = "EPIPE";
     },
     "[!] /dev/video0 would not start its stream: Broken pipe; trying again every second, in each "
     "format it offers\n"},
    {"no_usb_bandwidth_in_any_format",
     [](CameraSettings& c) {
       c.offers = "YUYV,MJPEG";
       c.streamOnError = "ENOSPC";
     },
     "[!] /dev/video0 would not start its stream: No space left on device (not enough USB "
     "bandwidth: plug the camera into a port of its own, or unplug other cameras on its hub); "
     "trying again every second, in each format it offers\n"},
    {"every_buffer_damaged", [](CameraSettings& c) { spoilEvery(c, "YUYV", 1, "FLAGGED"); },
     "[!] /dev/video0 delivers frames, but none is whole (each flagged damaged or cut short): "
     "check the camera's cable and USB port\n"},
};

// A camera that is tried again about once a second is opened this many times at most while
// watched for kReopenTries.
constexpr std::size_t kMostOpensWatched = 5;

class CameraRefusalTest : public CameraProgramTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CameraRefusalTest, IsNamedOnceAndTriedAboutOnceASecond) {
  GetParam().apply(camera);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(program.errors().waitFor(GetParam().line, kLiveTimeout))
      << "stderr: " << program.errors().text();
  const std::size_t opensBefore = camera_stamp::readCameraLog(camera.logPath).opens.size();
  std::this_thread::sleep_for(kReopenTries);
  const std::size_t opensAfter = camera_stamp::readCameraLog(camera.logPath).opens.size();
  EXPECT_TRUE(showsNoPicture(shotUntil("refused", showsNoPicture))) << "see " << shotPath;
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_GE(opensAfter, opensBefore + 1) << "the camera was not tried again";
  EXPECT_LE(opensAfter - opensBefore, kMostOpensWatched) << "the camera is reopened at once";
  const std::string errors = program.errors().text();
  EXPECT_EQ(harness::occurrences(errors, GetParam().line), 1u) << errors;
  EXPECT_EQ(harness::occurrences(errors, harness::kNoFrameLine), 1u) << errors;
  EXPECT_EQ(foreignLines(errors), std::vector<std::string>{});
  EXPECT_EQ(program.output().text().find("/dev/video0"), std::string::npos)
      << "a camera's line went to stdout";
}

INSTANTIATE_TEST_SUITE_P(Refusals, CameraRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr const char* kNoBandwidthLine =
    "[!] /dev/video0 would not start its stream: No space left on device (not enough USB "
    "bandwidth: plug the camera into a port of its own, or unplug other cameras on its hub); "
    "trying again every second, in each format it offers\n";

// Two webcams on one USB 2 bus: YUYV at 640x480 needs more than is left, MJPEG runs.
TEST_F(CameraProgramTest, AStreamWithoutBandwidthIsTakenInTheNextFormatOffered) {
  camera.offers = "YUYV,MJPEG";
  camera.streamOnError = "ENOSPC";
  camera.streamOnRefuses = "YUYV";
  ASSERT_NO_FATAL_FAILURE(startProgram());
  EXPECT_TRUE(showsTurnedFrame(
      shotUntil("mjpeg", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath << "; stderr: " << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  ASSERT_GE(log.formatsSet.size(), 2u);
  EXPECT_EQ(log.formatsSet[0], "YUYV");
  EXPECT_EQ(log.formatsSet[1], "MJPG");
  EXPECT_EQ(std::count(log.formatsSet.begin(), log.formatsSet.end(), "YUYV"), 1)
      << "the format whose stream would not start was asked for again";
  const std::string errors = program.errors().text();
  EXPECT_EQ(harness::occurrences(errors, kNoBandwidthLine), 1u) << errors;
  EXPECT_EQ(foreignLines(errors), std::vector<std::string>{});
}

// A request that fails once at open is tried again on the same path, which skips what the
// driver flags as damaged.
TEST_F(CameraProgramTest, AFormatRefusedOnceIsAskedAgainAndFlaggedBuffersStayUnshown) {
  camera.formatErrorOnce = "EIO";
  spoilEvery(camera, "YUYV", 10, "FLAGGED");
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(showsTurnedFrame(
      shotUntil("live", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath << "; stderr: " << program.errors().text();
  const std::vector<Sample> samples = sampleSteadyState();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  EXPECT_EQ(log.refusals, std::vector<std::string>{"S_FMT"});
  ASSERT_FALSE(log.bad.empty()) << "the camera flagged no buffer";
  const auto showsBadFrame = [&](const Sample& sample) {
    return sample.number &&
           std::find(log.bad.begin(), log.bad.end(), *sample.number) != log.bad.end();
  };
  EXPECT_EQ(std::count_if(samples.begin(), samples.end(), showsBadFrame), 0)
      << "a flagged buffer was shown";
  const std::string errors = program.errors().text();
  EXPECT_EQ(harness::occurrences(
                errors,
                "[!] /dev/video0 refused VIDIOC_S_FMT: Input/output error; trying again every "
                "second\n"),
            1u)
      << errors;
  EXPECT_EQ(foreignLines(errors), std::vector<std::string>{});
}

// An HDMI source that switches from 640x480 to 1280x720: the new size at once, without a loss.
constexpr int kSwitchAfterMs = 3000;
// Frames lost at the switch: fewer than half a second's.
constexpr std::size_t kMostLostAtSwitch = 15;

TEST_F(CameraProgramTest, ASourceThatSwitchesItsSizeIsShownAtTheNewSizeWithoutALoss) {
  camera.switchAfterMs = kSwitchAfterMs;
  camera.switchSize = "1280x720";
  const cv::Size switched(1280, 720);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(showsTurnedFrame(
      shotUntil("before", [](const cv::Mat& shot) { return showsTurnedFrame(shot, kAskedSize); }),
      kAskedSize))
      << "see " << shotPath;
  EXPECT_TRUE(showsTurnedFrame(
      shotUntil("after", [&](const cv::Mat& shot) { return showsTurnedFrame(shot, switched); }),
      switched))
      << "see " << shotPath << "; stderr: " << program.errors().text();
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const camera_stamp::CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  EXPECT_EQ(log.switches, 1);
  EXPECT_EQ(log.opens.size(), 2u) << "the camera was not opened again once, at the switch";
  EXPECT_LE(log.bad.size(), kMostLostAtSwitch) << "the new size was found late";
  const std::string errors = program.errors().text();
  EXPECT_EQ(harness::occurrences(errors, harness::kNoFrameLine), 0u) << errors;
  EXPECT_EQ(foreignLines(errors), std::vector<std::string>{});
}

// ------------------------------------------------------------------ a picture larger than the
// screen

// A camera that offers only frames larger than the screen: the picture is scaled down, the
// whole window and both sliders on the screen; one that fits is shown as it comes.
struct ScreenCase {
  const char* name;
  const char* format;
  const char* sizes;
  cv::Size frame;
  cv::Size screen;
  bool withWindowManager = false;  // its title bar and frame take room too
};

void PrintTo(const ScreenCase& testCase, std::ostream* out) { *out << testCase.name; }

// What a window takes beside its picture, at most: its frame, title bar and sliders.
constexpr int kRoomBesideThePicture = 100;

const ScreenCase kScreenCases[] = {
    {"fhd_mjpeg_on_1366x768", "MJPEG", "1920x1080", {1920, 1080}, {1366, 768}},
    {"hd_yuyv_on_1366x768", "YUYV", "1280x720", {1280, 720}, {1366, 768}},
    {"fhd_mjpeg_on_1920x1080", "MJPEG", "1920x1080", {1920, 1080}, {1920, 1080}},
    {"vga_yuyv_on_1024x600", "YUYV", "640x480", {640, 480}, {1024, 600}},
    {"fhd_mjpeg_on_1366x768_openbox", "MJPEG", "1920x1080", {1920, 1080}, {1366, 768}, true},
    {"hd_yuyv_on_1366x768_openbox", "YUYV", "1280x720", {1280, 720}, {1366, 768}, true},
};

// The picture in a shot of the window, scaled back to the frame's size: the window is as wide
// as the picture, and the picture keeps the frame's aspect.
cv::Mat pictureAtFrameSize(const cv::Mat& shot, cv::Size frame) {
  const int height =
      static_cast<int>(std::lround(static_cast<double>(shot.cols) * frame.height / frame.width));
  if (shot.empty() || height > shot.rows) {
    return {};
  }
  cv::Mat picture;
  cv::resize(shot(cv::Rect(0, 0, shot.cols, height)), picture, frame, 0, 0, cv::INTER_LINEAR);
  return picture;
}

class ScreenFitTest : public CameraProgramTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenFitTest, TheWindowAndBothSlidersAreOnTheScreen) {
  const ScreenCase& screenCase = GetParam();
  display.stop();
  if (const support::Outcome started =
          display.start(screenCase.screen.width, screenCase.screen.height);
      !started.ok) {
    GTEST_SKIP() << "no virtual display: " << started.reason;
  }
  harness::WindowManager manager;
  if (screenCase.withWindowManager) {
    if (const support::Outcome started = manager.start(display.name()); !started.ok) {
      GTEST_SKIP() << "no window manager: " << started.reason;
    }
  }
  camera.format = screenCase.format;
  camera.sizes = screenCase.sizes;
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const auto showsPicture = [&](const cv::Mat& shot) {
    const cv::Mat picture = pictureAtFrameSize(shot, screenCase.frame);
    return !picture.empty() && showsTurnedFrame(picture, screenCase.frame) &&
           harness::findSliderTracks(shot).size() == harness::kSliderCount;
  };
  const cv::Mat shot = shotUntil(screenCase.name, showsPicture);
  ASSERT_TRUE(showsPicture(shot)) << "see " << shotPath;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  EXPECT_GE(geometry->x, 0);
  EXPECT_GE(geometry->y, 0);
  EXPECT_LE(geometry->x + geometry->width, screenCase.screen.width);
  EXPECT_LE(geometry->y + geometry->height, screenCase.screen.height)
      << geometry->x << "," << geometry->y << " " << geometry->width << "x" << geometry->height;
  const bool fits = screenCase.frame.width <= screenCase.screen.width &&
                    screenCase.frame.height + kRoomBesideThePicture <= screenCase.screen.height;
  if (fits) {
    EXPECT_EQ(geometry->width, screenCase.frame.width) << "a picture that fits was scaled";
  } else {
    EXPECT_LT(geometry->width, screenCase.frame.width);
  }
  // Usable: a slider dragged to its end sends its frames.
  const std::vector<harness::SliderTrack> tracks = harness::findSliderTracks(shot);
  ASSERT_EQ(tracks.size(), harness::kSliderCount);
  const harness::SliderDrag& drag = harness::kSliderDrags[2];  // F, the lower one
  ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, tracks[drag.slider], drag.end));
  std::vector<harness::ReceivedFrame> frames;
  const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, 0, frames);
  EXPECT_TRUE(sent.ok) << sent.reason;
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(foreignLines(program.errors().text()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenFitTest, ::testing::ValuesIn(kScreenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a camera that holds up

// While the camera delivers nothing and the program reopens it (OpenCV's first grab after an
// open waits up to 10 s for a frame), the window stays as quick as with a camera.
struct HoldCase {
  const char* name;
  void (*apply)(CameraSettings&);
};

void PrintTo(const HoldCase& testCase, std::ostream* out) { *out << testCase.name; }

const HoldCase kHoldCases[] = {
    {"stalled",
     [](CameraSettings& c) {
       c.stallAfterMs = 3000;
       c.stallForMs = 600000;
     }},
    {"never_starts", [](CameraSettings& c) { c.firstFrameAfterMs = 600000; }},
    {"unplugged", [](CameraSettings& c) { c.unplugAfterMs = 3000; }},
};

// A reopen is under way this long after the loss is reported: it comes a second after it.
constexpr Milliseconds kIntoTheReopen(1500);
// A window held by the reopen answers after OpenCV's first grab gives up, 10 s on; these are
// far below that and far above what a busy machine adds (the times taken are recorded).
constexpr Milliseconds kClickReachesLine(3000);
constexpr Milliseconds kEscapeEnds(4000);

class CameraHoldTest : public CameraProgramTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(CameraHoldTest, SlidersAndEscapeStayQuick) {
  GetParam().apply(camera);
  ASSERT_NO_FATAL_FAILURE(startProgram());
  ASSERT_TRUE(program.errors().waitFor(harness::kNoFrameLine, kLiveTimeout))
      << "the loss went unreported; stderr: " << program.errors().text();
  // Where the sliders are once the window shows its picture, the camera's or the black one.
  const std::vector<harness::SliderTrack> tracks = harness::waitForSliderTracks(
      display.name(), window, scratchPath("tracks", ".png"), kLiveTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount);
  std::this_thread::sleep_for(kIntoTheReopen);

  const support::Clock::time_point dragAt = support::Clock::now();
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), window, tracks[0], harness::SliderEnd::Right));
  std::vector<harness::ReceivedFrame> frames;
  const harness::Outcome sent =
      harness::awaitDragFrames(port.far(), harness::kSliderDrags[0], 0, frames);
  ASSERT_TRUE(sent.ok) << sent.reason;
  const auto firstFrameAfter = frames.front().at - dragAt;
  RecordProperty("drag_to_line_ms",
                 std::to_string(std::chrono::duration_cast<Milliseconds>(firstFrameAfter).count()));
  EXPECT_LE(firstFrameAfter, kClickReachesLine);

  const support::Clock::time_point escapeAt = support::Clock::now();
  ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
  const std::optional<int> status = program.exitWithin(kEscapeEnds);
  EXPECT_EQ(status, std::optional<int>(0))
      << "still running " << kEscapeEnds.count() << " ms after Escape";
  if (!status) {
    program.waitForExit(harness::kExitTimeout);
  }
  RecordProperty(
      "escape_to_exit_ms",
      std::to_string(
          std::chrono::duration_cast<Milliseconds>(support::Clock::now() - escapeAt).count()));
  EXPECT_EQ(harness::occurrences(program.errors().text(), harness::kNoFrameLine), 1u);
  EXPECT_EQ(foreignLines(program.errors().text()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Holds, CameraHoldTest, ::testing::ValuesIn(kHoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a camera away for long

// While no camera delivers, the program sleeps: over most of a minute its threads are woken
// seldom, none is added, the camera is opened about once a second and memory does not grow.
// What the kernel counts, not how long anything took, so that a busy or small machine passes
// alike; the processor time is recorded beside them.
struct AwayCase {
  const char* name;
  bool withCamera;  // otherwise there never was one
  void (*apply)(CameraSettings&);
};

void PrintTo(const AwayCase& testCase, std::ostream* out) { *out << testCase.name; }

const AwayCase kAwayCases[] = {
    {"never_there", false, [](CameraSettings&) {}},
    {"unplugged", true, [](CameraSettings& c) { c.unplugAfterMs = 1000; }},
    {"stalled", true,
     [](CameraSettings& c) {
       c.stallAfterMs = 1000;
       c.stallForMs = 600000;
     }},
};

// Past the start: the first open through every back end, the window painted.
constexpr Milliseconds kAwayWarmUp(5000);
constexpr Milliseconds kAwayMeasured(45000);
// The window's key wait once every 33 ms, the camera thread's look for a frame every 100 ms, a
// reopen a second, and room for the toolkit's own; a wait that polls each millisecond makes
// several hundred.
constexpr double kAwayWakeUpsPerSecond = 100.0;
// One reopen a second, each of which may open the device a few times over.
constexpr double kAwayOpensPerSecond = 4.0;
// The memory that may come and go in a minute without growing for good (a leak of 150 kB a
// reopen, as each try of every back end once cost, grows by megabytes).
constexpr long kAwayMemoryKilobytes = 512;

class CameraAwayTest : public CameraProgramTest, public ::testing::WithParamInterface<AwayCase> {};

TEST_P(CameraAwayTest, ReopeningForAMinuteSleepsAndKeepsItsThreadsAndMemory) {
#ifndef SERVO_CAM_SANITIZED
  // Not under the sanitizers: the gPhoto2 back end leaks its USB scans, which are not ours.
  everyBackEnd = true;
#endif
  GetParam().apply(camera);
  ASSERT_NO_FATAL_FAILURE(startProgram(GetParam().withCamera));
  ASSERT_TRUE(program.errors().waitFor(harness::kNoFrameLine, kLiveTimeout));
  std::this_thread::sleep_for(kAwayWarmUp);

  const auto before = camera_stamp::processUsage(program.id());
  const auto threadsBefore = camera_stamp::threadCounts(program.id());
  const std::size_t opensBefore = camera_stamp::readCameraLog(camera.logPath).opens.size();
  std::this_thread::sleep_for(kAwayMeasured);
  const auto after = camera_stamp::processUsage(program.id());
  const auto threadsAfter = camera_stamp::threadCounts(program.id());
  const std::size_t opensAfter = camera_stamp::readCameraLog(camera.logPath).opens.size();
  ASSERT_TRUE(before && after && threadsBefore && threadsAfter)
      << "the program's /proc entry went away";
  const double seconds = std::chrono::duration<double>(kAwayMeasured).count();
  const double wakeUpsPerSecond =
      static_cast<double>(threadsAfter->wakeUps - threadsBefore->wakeUps) / seconds;
  const double opensPerSecond = static_cast<double>(opensAfter - opensBefore) / seconds;
  const long grown = after->residentKilobytes - before->residentKilobytes;
  RecordProperty(
      "cpu_percent",
      std::to_string(100 *
                     (after->cpuSeconds - before->cpuSeconds -
                      (threadsAfter->cameraCpuSeconds - threadsBefore->cameraCpuSeconds)) /
                     seconds));
  RecordProperty("wake_ups_per_second", std::to_string(wakeUpsPerSecond));
  RecordProperty("opens_per_second", std::to_string(opensPerSecond));
  RecordProperty("threads", std::to_string(threadsAfter->threads));
  RecordProperty("memory_grown_kb", std::to_string(grown));
  EXPECT_LE(wakeUpsPerSecond, kAwayWakeUpsPerSecond);
  EXPECT_LE(threadsAfter->threads, kMostThreads);
  EXPECT_LE(threadsAfter->threads, threadsBefore->threads) << "threads were added while away";
  if (GetParam().withCamera) {
    EXPECT_GE(opensAfter - opensBefore, 1u) << "the camera was not opened again";
    EXPECT_LE(opensPerSecond, kAwayOpensPerSecond);
  }
#ifndef SERVO_CAM_SANITIZED
  // The sanitizers hold freed memory back for a while: theirs, not the program's.
  EXPECT_LE(grown, kAwayMemoryKilobytes);
#endif
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(harness::occurrences(program.errors().text(), harness::kNoFrameLine), 1u);
}

INSTANTIATE_TEST_SUITE_P(Away, CameraAwayTest, ::testing::ValuesIn(kAwayCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
