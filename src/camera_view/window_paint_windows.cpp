// Win32 draws OpenCV's picture straight onto the window: nothing is painted under it.
#include "window_paint.h"

void paintPictureOpaquely(const char* /*windowName*/) {}
