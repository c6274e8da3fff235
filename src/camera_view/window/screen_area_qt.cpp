// The work area from Qt, which draws OpenCV's window here.
#include <QGuiApplication>
#include <QRect>
#include <QScreen>

#include "window_toolkit.h"

std::optional<cv::Rect> screenWorkArea() {
  if (QGuiApplication::instance() == nullptr) {
    return std::nullopt;
  }
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) {
    return std::nullopt;
  }
  const QRect area = screen->availableGeometry();
  return cv::Rect(area.x(), area.y(), area.width(), area.height());
}
