// OpenCV's Win32 window: cv::waitKey takes one key message a call and leaves
// the rest queued for the next, so no Escape is lost among other keys.
#include "window_toolkit.h"

bool takeEscapePress() { return false; }
