// Makes the README's picture of servo-cam's window: the window as the program makes it, on a
// virtual display, fed through the real capture loop from a generated camera frame.
// Usage: window_screenshot OUTPUT.png
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>

#include "camera_feed.h"
#include "capture_loop.h"
#include "harness.h"
#include "opencv_capture.h"
#include "program_facts.h"
#include "slider_commands.h"

namespace {

using support::Milliseconds;

constexpr int kFrameWidth = support::kAskedFrameWidth;
constexpr int kFrameHeight = support::kAskedFrameHeight;
// Enough frames to outlast the screenshot, so the loop never reports a missing one.
constexpr int kFrameCount = 150;
constexpr double kFramesPerSecond = 30.0;
constexpr Milliseconds kWindowTimeout(15000);
constexpr Milliseconds kPaintTimeout(5000);
constexpr int kColourTolerance = 40;

// The scene as the window should show it, drawn upright on the frame turned a quarter turn:
// the turn keeps the frame's size, so only the middle square of this canvas reaches the window.
cv::Mat uprightScene() {
  cv::Mat scene(kFrameWidth, kFrameHeight, CV_8UC3);
  const int horizon = 400;
  for (int row = 0; row < scene.rows; ++row) {
    const double up = std::min(1.0, static_cast<double>(row) / horizon);
    const cv::Scalar sky(235 - 40 * (1 - up), 200 - 50 * (1 - up), 140 - 40 * (1 - up));
    const cv::Scalar ground(60, 150 - (row - horizon) / 3.0, 70);
    scene.row(row).setTo(row < horizon ? sky : ground);
  }
  cv::circle(scene, {360, 170}, 40, cv::Scalar(60, 210, 255), cv::FILLED, cv::LINE_AA);
  cv::rectangle(scene, {90, 320}, {230, 430}, cv::Scalar(200, 225, 240), cv::FILLED);
  const cv::Point roof[] = {{75, 320}, {160, 250}, {245, 320}};
  cv::fillConvexPoly(scene, roof, 3, cv::Scalar(50, 60, 180), cv::LINE_AA);
  cv::rectangle(scene, {140, 370}, {180, 430}, cv::Scalar(40, 70, 110), cv::FILLED);
  cv::putText(scene, "servo-cam", {130, 520}, cv::FONT_HERSHEY_SIMPLEX, 1.4, cv::Scalar::all(255),
              3, cv::LINE_AA);
  return scene;
}

// What a camera lying on its side delivers of the scene: the program turns it back upright.
cv::Mat cameraFrame() {
  cv::Mat frame;
  cv::rotate(uprightScene(), frame, cv::ROTATE_90_CLOCKWISE);
  return frame;
}

// Lossless, so every run shows the same pixels: an MJPG encoder's quality varies from frame to
// frame.
std::string writeVideo(const cv::Mat& frame) {
  std::string path = "/tmp/servo-cam-screenshot-" + std::to_string(::getpid()) + ".avi";
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), kFramesPerSecond,
                         frame.size());
  if (!writer.isOpened()) {
    return {};
  }
  for (int i = 0; i < kFrameCount; ++i) {
    writer.write(frame);
  }
  return path;
}

bool near(const cv::Vec3b& a, const cv::Vec3b& b) {
  for (int channel = 0; channel < 3; ++channel) {
    if (std::abs(a[channel] - b[channel]) > kColourTolerance) {
      return false;
    }
  }
  return true;
}

// Painted: the sliders are there and the picture's centre, which the turn keeps in place, has
// the frame's colour.
bool showsFrameAndSliders(const cv::Mat& shot, const cv::Mat& frame) {
  const cv::Point centre(frame.cols / 2, frame.rows / 2);
  return shot.cols == frame.cols && shot.rows > frame.rows &&
         near(shot.at<cv::Vec3b>(centre), frame.at<cv::Vec3b>(centre)) &&
         harness::findSliderTracks(shot).size() == harness::kSliderCount;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "window_screenshot: %s\n", why.c_str());
  return 1;
}

// On another thread while the loop runs: screenshots the window into pngPath once painted,
// then presses Escape. Ends the process when it cannot, since then nothing would end the loop.
bool screenshotThenEscape(const std::string& display, const cv::Mat& frame,
                          const std::string& pngPath) {
  const auto window =
      harness::waitForWindow(display, harness::kCaptureWindowPattern, kWindowTimeout);
  if (!window) {
    std::_Exit(fail("the window \"capture\" never appeared"));
  }
  bool painted = false;
  harness::screenshotUntil(display, *window, pngPath, kPaintTimeout, [&](const cv::Mat& shot) {
    painted = showsFrameAndSliders(shot, frame);
    return painted;
  });
  if (!harness::pressKey(display, *window, "Escape")) {
    std::_Exit(fail("cannot press Escape in the window"));
  }
  return painted;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return fail("usage: window_screenshot OUTPUT.png");
  }
  const std::string output = argv[1];
  harness::VirtualDisplay display;
  if (const support::Outcome started = display.start(); !started.ok) {
    return fail("no virtual display: " + started.reason);
  }
  if (const support::Outcome tools = harness::windowToolsAvailable(); !tools.ok) {
    return fail(tools.reason);
  }
  ::setenv("DISPLAY", display.name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  const cv::Mat frame = cameraFrame();
  const std::string video = writeVideo(frame);
  if (video.empty()) {
    return fail("OpenCV cannot write an FFV1 video here");
  }
  cv::VideoCapture capture(video);
  ::unlink(video.c_str());

  openCaptureWindow();
  createSliders(kWindowName);
  // Written beside the output and moved over it only when good, so a failed run keeps the old.
  const std::string draft = output + ".draft.png";
  bool painted = false;
  std::thread user([&] { painted = screenshotThenEscape(display.name(), frame, draft); });
  OpenCvCapture reader(capture);
  runCaptureLoop(&reader);
  user.join();
  cv::destroyWindow(kWindowName);
  if (!painted) {
    ::unlink(draft.c_str());
    return fail("the window never showed the frame and both sliders");
  }
  if (std::rename(draft.c_str(), output.c_str()) != 0) {
    return fail("cannot write " + output);
  }
  std::printf("%s\n", output.c_str());
  return 0;
}
