// The Escape latch for OpenCV's Qt window: an event filter on Qt's
// application sees every key press before OpenCV's window keeps only the last.
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QObject>

#include "window_toolkit.h"

namespace {

class EscapeLatch : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress &&
        static_cast<const QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      pressed = true;
    }
    return QObject::eventFilter(watched, event);  // the key still goes where it went
  }

  bool take() {
    const bool was = pressed;
    pressed = false;
    return was;
  }

 private:
  bool pressed = false;
};

// Made once OpenCV has made Qt's application (with its first window), and
// kept for the process's life, as that application is.
EscapeLatch* installedLatch() {
  static EscapeLatch* latch = nullptr;
  QCoreApplication* application = QCoreApplication::instance();
  if (latch == nullptr && application != nullptr) {
    latch =
        new EscapeLatch;  // NOLINT(cppcoreguidelines-owning-memory): lives with Qt's application
    application->installEventFilter(latch);
  }
  return latch;
}

}  // namespace

bool takeEscapePress() {
  EscapeLatch* latch = installedLatch();
  return latch != nullptr && latch->take();
}
