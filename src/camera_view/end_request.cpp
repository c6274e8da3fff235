#include "end_request.h"

#include <opencv2/highgui.hpp>

#include "window_name.h"

namespace {

constexpr signed char kEndKey = 27;

// A window manager's close hides the window under Qt and destroys it under
// Win32; either way it no longer reads as visible.
bool windowClosed() {
  try {
    return cv::getWindowProperty(kWindowName, cv::WND_PROP_VISIBLE) < 1;
  } catch (const cv::Exception&) {
    return true;  // no window of that name any more
  }
}

}  // namespace

bool isEndKey(int keyCode) { return static_cast<signed char>(keyCode) == kEndKey; }

bool endRequested(int keyCode) {
  // Taken every time, so that an Escape this wait also returned is not left
  // to end a later loop at once.
  const bool escapePressed = takeEscapePress();
  return escapePressed || isEndKey(keyCode) || windowClosed();
}
