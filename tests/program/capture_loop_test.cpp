// runCaptureLoop on a real window on a virtual display, fed from a generated video file, with
// keys pressed from another thread through xdotool as a user would.
#include "capture_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "camera_feed.h"
#include "console_output.h"
#include "descriptors.h"
#include "harness.h"
#include "opencv_capture.h"
#include "program_facts.h"
#include "slider_commands.h"

namespace {

using harness::kNoFrameLine;
using support::Milliseconds;

constexpr Milliseconds kWaitTimeout(15000);
constexpr Milliseconds kKeyGrace(300);

// The size the program asks the camera for, so the window has the size a user sees.
constexpr int kFrameWidth = support::kAskedFrameWidth;
constexpr int kFrameHeight = support::kAskedFrameHeight;
// Enough for about three seconds of passes, so the window is seen showing them.
constexpr int kFrameCount = 90;
constexpr double kFramesPerSecond = 30.0;
constexpr int kBlobHalfSize = 50;
// Red right of the centre and blue below it; a quarter turn anticlockwise about the centre
// (320, 240) puts red above the centre and blue right of it.
const cv::Point kRedInFrame(480, 240);
const cv::Point kBlueInFrame(320, 400);
const cv::Point kRedShown(320, 80);
const cv::Point kBlueShown(480, 240);
constexpr double kCentroidTolerance = 3.0;

// One Xvfb for the whole process: Qt stays connected to it until exit, and the server ends
// with the process.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    started = display.start();
    if (started.ok) {
      ::setenv("DISPLAY", display.name().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
  }
  const support::Outcome& outcome() const { return started; }
  const std::string& name() const { return display.name(); }

 private:
  harness::VirtualDisplay display;
  support::Outcome started = support::Outcome::failure("not started");
};

DisplayEnvironment* displayEnvironment = nullptr;

cv::Mat patternFrame() {
  cv::Mat frame(kFrameHeight, kFrameWidth, CV_8UC3, cv::Scalar::all(0));
  const cv::Point half(kBlobHalfSize, kBlobHalfSize);
  cv::rectangle(frame, kRedInFrame - half, kRedInFrame + half, cv::Scalar(0, 0, 255), cv::FILLED);
  cv::rectangle(frame, kBlueInFrame - half, kBlueInFrame + half, cv::Scalar(255, 0, 0), cv::FILLED);
  return frame;
}

std::string writePatternVideo() {
  const std::string path =
      ::testing::TempDir() + "servo-cam-pattern-" + std::to_string(::getpid()) + ".avi";
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), kFramesPerSecond,
                         cv::Size(kFrameWidth, kFrameHeight));
  if (!writer.isOpened()) {
    return {};
  }
  const cv::Mat frame = patternFrame();
  for (int i = 0; i < kFrameCount; ++i) {
    writer.write(frame);
  }
  return path;
}

bool showsThePattern(const cv::Mat& image) {
  return harness::centroid(image, harness::isRed) && harness::centroid(image, harness::isBlue);
}

// The loop's no-picture image at the window's top-left corner.
bool showsNoPicture(const cv::Mat& image) {
  const cv::Mat expected = noPictureImage();
  if (image.cols < expected.cols || image.rows < expected.rows) {
    return false;
  }
  cv::Mat difference;
  cv::absdiff(image(cv::Rect(0, 0, expected.cols, expected.rows)), expected, difference);
  return cv::countNonZero(difference.reshape(1) > 0) == 0;
}

bool showsPatternAndSliders(const cv::Mat& image) {
  return showsThePattern(image) && harness::findSliderTracks(image).size() == harness::kSliderCount;
}

// Path of a screenshot of the window, retaken for a while until the pattern and the sliders are
// painted; the last one taken otherwise, or empty when none could be taken.
std::string screenshotShowingThePattern(const std::string& display, harness::WindowId window) {
  const std::string path =
      ::testing::TempDir() + "servo-cam-loop-" + std::to_string(::getpid()) + ".png";
  const cv::Mat last = harness::screenshotUntil(display, window, path, harness::kPaintTimeout,
                                                showsPatternAndSliders);
  return last.empty() ? std::string() : path;
}

// What the user's side saw and did while the loop ran.
struct UserSide {
  std::optional<harness::WindowId> window;
  bool noFrameReported = false;
  bool survivedOtherKey = false;
  bool escapeSent = false;
  std::string screenshot;        // path, when one was taken
  bool showedNoPicture = false;  // after the frames ended, the no-picture image
};

class CaptureLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!displayEnvironment->outcome().ok) {
      GTEST_SKIP() << "no virtual display: " << displayEnvironment->outcome().reason;
    }
    if (const support::Outcome available = harness::windowToolsAvailable(); !available.ok) {
      GTEST_SKIP() << available.reason;
    }
    // The loop opens camera 0 again once its capture ends or fails: a real one would show.
    if (::access("/dev/video0", F_OK) == 0) {
      GTEST_SKIP() << "this machine has a /dev/video0 of its own; the loop would show it";
    }
  }

  void TearDown() override {
    cv::destroyAllWindows();
    cv::waitKey(1);
  }

  // Runs the loop here (highgui wants the thread that made its first call) while another
  // thread waits for the window and the no-frame line, optionally screenshots the window,
  // checks that 'a' leaves the loop running, then presses Escape.
  UserSide runLoopAsUser(cv::VideoCapture& capture, bool takeScreenshot) {
    const std::string display = displayEnvironment->name();
    std::atomic<bool> loopEnded{false};
    UserSide user;
    support::StderrCapture stderrCapture;
    std::thread userThread([&] {
      user.window = harness::waitForWindow(display, harness::kCaptureWindowPattern, kWaitTimeout);
      if (!user.window) {
        return;
      }
      if (takeScreenshot) {
        user.screenshot = screenshotShowingThePattern(display, *user.window);
      }
      user.noFrameReported = stderrCapture.waitFor(kNoFrameLine, kWaitTimeout);
      if (takeScreenshot) {
        const std::string path = user.screenshot + ".none.png";
        user.showedNoPicture = !harness::screenshotUntil(display, *user.window, path,
                                                         harness::kPaintTimeout, showsNoPicture)
                                    .empty() &&
                               showsNoPicture(cv::imread(path, cv::IMREAD_COLOR));
        ::unlink(path.c_str());
      }
      harness::pressKey(display, *user.window, "a");
      std::this_thread::sleep_for(kKeyGrace);
      user.survivedOtherKey = !loopEnded;
      user.escapeSent = harness::pressKey(display, *user.window, "Escape");
    });
    OpenCvCapture reader(capture, [](cv::VideoCapture&, int) { return false; });  // no camera
    runCaptureLoop(&reader);
    loopEnded = true;
    userThread.join();
    drainConsole();
    stderrCapture.stop();
    noFrameLines = harness::occurrences(stderrCapture.written(), kNoFrameLine);
    return user;
  }

  std::size_t noFrameLines = 0;
};

// The window as the program makes it, then its sliders.
void createProgramWindow() {
  openCaptureWindow();
  createSliders(kWindowName);
}

TEST_F(CaptureLoopTest, ShowsEachFrameTurnedAndKeepsWaitingForEscapeAfterTheVideoEnds) {
  const std::string video = writePatternVideo();
  ASSERT_FALSE(video.empty()) << "OpenCV cannot write an MJPG video here";
  cv::VideoCapture capture(video);
  ::unlink(video.c_str());
  ASSERT_TRUE(capture.isOpened());
  createProgramWindow();

  const UserSide user = runLoopAsUser(capture, true);

  ASSERT_TRUE(user.window) << "the loop never showed the window";
  EXPECT_TRUE(user.noFrameReported);
  EXPECT_EQ(noFrameLines, 1u) << "the missing frame must be reported once";
  EXPECT_TRUE(user.showedNoPicture) << "after the last frame the window must say it has none";
  EXPECT_TRUE(user.survivedOtherKey) << "a key other than Escape ended the loop";
  EXPECT_TRUE(user.escapeSent);

  ASSERT_FALSE(user.screenshot.empty()) << "no screenshot of the window";
  const cv::Mat shot = cv::imread(user.screenshot, cv::IMREAD_COLOR);
  ASSERT_FALSE(shot.empty());
  const auto geometry = harness::windowGeometry(displayEnvironment->name(), *user.window);
  ASSERT_TRUE(geometry);
  const cv::Rect imageOnScreen = cv::getWindowImageRect(kWindowName);
  const cv::Rect imageInWindow(imageOnScreen.x - geometry->x, imageOnScreen.y - geometry->y,
                               imageOnScreen.width, imageOnScreen.height);

  // The picture unscaled and as wide as the window; besides it, only the slider rows.
  EXPECT_EQ(imageInWindow.size(), cv::Size(kFrameWidth, kFrameHeight));
  EXPECT_EQ(geometry->width, kFrameWidth) << "see " << user.screenshot;
  const std::vector<harness::SliderTrack> tracks = harness::findSliderTracks(shot);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "see " << user.screenshot;
  for (const harness::SliderTrack& track : tracks) {
    EXPECT_FALSE(track.y >= imageInWindow.y && track.y < imageInWindow.br().y)
        << "a slider at row " << track.y << " lies on the picture " << imageInWindow;
  }
  const int sliderPitch = tracks[1].y - tracks[0].y;
  const int sliderRows = static_cast<int>(harness::kSliderCount) * sliderPitch;
  EXPECT_NEAR(geometry->height, kFrameHeight + sliderRows, sliderPitch / 2.0)
      << "the window holds more than the picture and " << harness::kSliderCount
      << " slider rows of " << sliderPitch << " pixels; see " << user.screenshot;

  ASSERT_EQ(imageInWindow & cv::Rect(0, 0, shot.cols, shot.rows), imageInWindow)
      << "image area " << imageInWindow << " outside the window shot " << shot.size();
  const cv::Mat shown = shot(imageInWindow);
  const auto red = harness::centroid(shown, harness::isRed);
  const auto blue = harness::centroid(shown, harness::isBlue);
  ASSERT_TRUE(red && blue) << "the pattern is not on screen; see " << user.screenshot;
  EXPECT_NEAR(red->x, kRedShown.x, kCentroidTolerance) << "see " << user.screenshot;
  EXPECT_NEAR(red->y, kRedShown.y, kCentroidTolerance) << "see " << user.screenshot;
  EXPECT_NEAR(blue->x, kBlueShown.x, kCentroidTolerance) << "see " << user.screenshot;
  EXPECT_NEAR(blue->y, kBlueShown.y, kCentroidTolerance) << "see " << user.screenshot;
  if (!HasFailure()) {
    ::unlink(user.screenshot.c_str());
  }
}

TEST_F(CaptureLoopTest, WithoutFramesReportsOnceAndStillEndsOnEscape) {
  cv::VideoCapture closed;
  createProgramWindow();

  const UserSide user = runLoopAsUser(closed, false);

  ASSERT_TRUE(user.window);
  EXPECT_TRUE(user.noFrameReported);
  EXPECT_EQ(noFrameLines, 1u);
  EXPECT_TRUE(user.survivedOtherKey) << "a key other than Escape ended the loop";
  EXPECT_TRUE(user.escapeSent);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  displayEnvironment = new DisplayEnvironment;
  ::testing::AddGlobalTestEnvironment(displayEnvironment);
  return RUN_ALL_TESTS();
}
