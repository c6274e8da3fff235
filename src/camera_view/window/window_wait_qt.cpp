// OpenCV's Qt window: its cv::waitKey sleeps a millisecond at a time until its time is up,
// some thirty wake-ups a call. Waiting in Qt's own event dispatcher sleeps until an event, the
// timer or a wake-up comes; keys are taken by the Escape latch's event filter.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <opencv2/highgui.hpp>

#include "window_wait.h"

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
