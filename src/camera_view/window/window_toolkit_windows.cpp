// OpenCV's Win32 window.
#include <windows.h>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "standard_streams.h"
#include "window_toolkit.h"

// OpenCV's Win32 window copies every picture into a bitmap of its own, in BGR.
void showPicture(const cv::Mat& picture, const std::optional<cv::Rect>& /*changing*/) {
  static cv::Mat bgr;  // the loop's thread alone
  cv::cvtColor(picture, bgr, cv::COLOR_RGB2BGR);
  cv::imshow(kWindowName, bgr);
}

// Win32 draws the picture straight onto the window: nothing is painted under it.
void paintPictureOpaquely() {}

// OpenCV's Win32 window uses no OpenGL unless asked for it.
void drawWindowWithoutOpenGl() {}

bool windowClosed() {
  try {
    return cv::getWindowProperty(kWindowName, cv::WND_PROP_VISIBLE) < 1;
  } catch (const cv::Exception&) {
    return true;  // no window of that name any more
  }
}

// OpenCV's log; its Win32 window has no messages of its own.
void sendToolkitMessagesToConsole() { sendStandardStreamsToConsole(); }

// cv::waitKey waits for window messages itself, and nothing another thread can do ends that
// wait early.
int waitForWindowEvents(std::chrono::milliseconds timeout) {
  return cv::waitKey(static_cast<int>(timeout.count()));
}

std::function<void()> windowWaker() { return {}; }

// The work area: the screen without the task bar.
std::optional<cv::Rect> screenWorkArea() {
  RECT area{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    return std::nullopt;
  }
  return cv::Rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
}

// cv::waitKey takes one key message a call and leaves the rest queued for the next, so no
// Escape is lost among other keys.
bool takeEscapePress() { return false; }
