// OpenCV's Win32 window: cv::waitKey waits for window messages itself, and nothing another
// thread can do ends that wait early.
#include <opencv2/highgui.hpp>

#include "window_wait.h"

int waitForWindowEvents(std::chrono::milliseconds timeout) {
  return cv::waitKey(static_cast<int>(timeout.count()));
}

std::function<void()> windowWaker() { return {}; }
