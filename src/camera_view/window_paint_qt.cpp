// OpenCV draws the picture over the whole viewport of a QGraphicsView, which Qt's scroll areas
// fill with the background colour before each paint: a second pass over every pixel of every
// frame. Opaque paint events skip that fill.
#include <QApplication>
#include <QGraphicsView>
#include <QWidget>

#include "window_paint.h"

void paintPictureOpaquely(const char* windowName) {
  if (QApplication::instance() == nullptr) {
    return;
  }
  const QString name = QString::fromUtf8(windowName);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() != name) {
      continue;
    }
    for (QGraphicsView* view : window->findChildren<QGraphicsView*>()) {
      view->viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    }
  }
}
