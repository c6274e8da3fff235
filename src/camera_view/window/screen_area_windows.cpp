// The work area from Windows: the screen without the task bar.
#include <windows.h>

#include "window_toolkit.h"

std::optional<cv::Rect> screenWorkArea() {
  RECT area{};
  if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    return std::nullopt;
  }
  return cv::Rect(area.left, area.top, area.right - area.left, area.bottom - area.top);
}
