// OpenCV's Win32 window.
#include <opencv2/highgui.hpp>

#include "standard_streams.h"
#include "window_name.h"
#include "window_toolkit.h"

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
