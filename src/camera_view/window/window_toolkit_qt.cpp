// OpenCV's Qt window: a top-level widget named after the window, whose picture is a
// QGraphicsView's viewport.
#include <QApplication>
#include <QGraphicsView>
#include <QPointer>
#include <QWidget>
#include <QtGlobal>
#include <cstdlib>

#include "console_output.h"
#include "standard_streams.h"
#include "window_name.h"
#include "window_toolkit.h"

namespace {

QWidget* findWindow() {
  if (QApplication::instance() == nullptr) {
    return nullptr;
  }
  const QString name = QString::fromUtf8(kWindowName);
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == name) {
      return window;
    }
  }
  return nullptr;
}

// Formatted as Qt's own handler does (QT_MESSAGE_PATTERN). Called by Qt from any thread, so
// nothing may leave it.
void printQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  try {
    consoleErr("%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
    if (type == QtFatalMsg) {
      drainConsole();  // Qt aborts the program when this returns
    }
  } catch (...) {
    // no memory for the line: it is lost, as a dropped one is
  }
}

}  // namespace

void sendToolkitMessagesToConsole() {
  qInstallMessageHandler(printQtMessage);
  sendStandardStreamsToConsole();
}

// OpenCV draws the picture over the whole viewport, which Qt's scroll areas fill with the
// background colour before each paint: a second pass over every pixel of every frame.
void paintPictureOpaquely() {
  if (QWidget* window = findWindow()) {
    for (QGraphicsView* view : window->findChildren<QGraphicsView*>()) {
      view->viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    }
  }
}

// Qt's X platform loads its GLX integration, and with it the OpenGL driver (Mesa's, with its
// LLVM: about 11 MB of relocated pages and heap), for windows that might ask for OpenGL;
// OpenCV's window without WINDOW_OPENGL never does.
void drawWindowWithoutOpenGl() {
  constexpr int kKeepUsersChoice = 0;
  ::setenv("QT_XCB_GL_INTEGRATION", "none", kKeepUsersChoice);
}

// cv::getWindowProperty asks the same through a call by name on Qt's meta-object system, and
// finds the window anew: a few per cent of a frame's time, twice a frame. The window is found
// once; QPointer forgets it when Qt deletes it.
bool windowClosed() {
  static QPointer<QWidget> window;
  if (window.isNull()) {
    window = findWindow();
  }
  return window.isNull() || !window->isVisible();
}
