// OpenCV's Qt window: a top-level widget named after the window, whose picture is a
// QGraphicsView's viewport.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QObject>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QtGlobal>
#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "console_output.h"
#include "standard_streams.h"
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

// The Escape latch: an event filter on Qt's application sees every key press before OpenCV's
// window keeps only the last.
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

// The viewport OpenCV draws the picture into: a QGraphicsView's, where its window has one.
QWidget* findViewport() {
  QWidget* window = findWindow();
  if (window == nullptr) {
    return nullptr;
  }
  const QList<QGraphicsView*> views = window->findChildren<QGraphicsView*>();
  return views.isEmpty() ? nullptr : views.front()->viewport();
}

// Paints the viewport from the program's own picture, in place of OpenCV's copy of the last
// picture cv::imshow was given: OpenCV swaps each BGR picture to RGB into that copy, a pass over
// every pixel of every frame before Qt converts it into its backing store. The program's pictures
// are RGB already, Qt's RGB888.
class PicturePainter : public QObject {
 public:
  explicit PicturePainter(QWidget* viewport) : QObject(viewport), viewport(viewport) {
    viewport->installEventFilter(this);
  }

  // OpenCV sizes its window for the pictures cv::imshow gets: a picture of another size goes
  // through it once, and the painter takes the later ones of that size.
  void sizedFor(cv::Size size) { windowSize = size; }

  bool takes(const cv::Mat& picture) const {
    return picture.type() == CV_8UC3 && picture.size() == windowSize;
  }

  // picture is painted from until the next hold or release; of the viewport only the changing
  // part, where the last picture held had the same one and the picture fills the viewport.
  void hold(const cv::Mat& picture, const std::optional<cv::Rect>& changing) {
    const bool sameOutside = changing && changing == heldChanging &&
                             viewport->size() == QSize(picture.cols, picture.rows);
    held = picture;
    heldChanging = changing;
    const uchar* pixels = held.data;  // read only: Qt never writes into the program's picture
    image =
        QImage(pixels, held.cols, held.rows, static_cast<int>(held.step), QImage::Format_RGB888);
    if (sameOutside) {
      viewport->update(changing->x, changing->y, changing->width, changing->height);
    } else {
      viewport->update();
    }
  }

  // OpenCV paints its own copy again.
  void release() {
    image = QImage();
    held.release();
    heldChanging.reset();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != viewport || event->type() != QEvent::Paint || image.isNull()) {
      return QObject::eventFilter(watched, event);
    }
    // Over the whole viewport, as OpenCV draws it: Qt's conversion alone where the sizes agree.
    QPainter painter(viewport);
    painter.drawImage(viewport->rect(), image, image.rect());
    return true;  // OpenCV's paint would draw its older copy over it
  }

 private:
  QWidget* viewport;
  cv::Size windowSize;
  cv::Mat held;  // keeps the picture's memory while image points into it
  std::optional<cv::Rect> heldChanging;
  QImage image;
};

// Made for the window's viewport on first use, and deleted with it.
PicturePainter* installedPainter() {
  static QPointer<PicturePainter> painter;
  if (painter.isNull()) {
    if (QWidget* viewport = findViewport()) {
      painter = new PicturePainter(viewport);  // NOLINT(cppcoreguidelines-owning-memory): Qt's
    }
  }
  return painter.data();
}

}  // namespace

void showPicture(const cv::Mat& picture, const std::optional<cv::Rect>& changing) {
  PicturePainter* painter = installedPainter();
  if (painter != nullptr && painter->takes(picture)) {
    painter->hold(picture, changing);
    return;
  }
  if (painter != nullptr) {
    painter->release();
  }
  cv::Mat bgr;
  cv::cvtColor(picture, bgr, cv::COLOR_RGB2BGR);
  cv::imshow(kWindowName, bgr);  // makes the window, where there is none yet
  if ((painter = installedPainter()) != nullptr) {
    painter->sizedFor(picture.size());
  }
}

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

// cv::waitKey sleeps a millisecond at a time until its time is up, some thirty wake-ups a
// call. Waiting in Qt's own event dispatcher sleeps until an event, the timer or a wake-up
// comes; keys are taken by the Escape latch's event filter.
int waitForWindowEvents(std::chrono::milliseconds timeout) {
  if (QCoreApplication::instance() == nullptr) {
    return cv::waitKey(static_cast<int>(timeout.count()));  // no window made yet
  }
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.start(static_cast<int>(timeout.count()));
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  return -1;
}

std::function<void()> windowWaker() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) {
    return {};
  }
  // The dispatcher of the thread that made the window, which lives as long as Qt's
  // application; wakeUp is the one call of it that any thread may make.
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(application->thread());
  if (dispatcher == nullptr) {
    return {};
  }
  return [dispatcher] { dispatcher->wakeUp(); };
}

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

bool takeEscapePress() {
  EscapeLatch* latch = installedLatch();
  return latch != nullptr && latch->take();
}
