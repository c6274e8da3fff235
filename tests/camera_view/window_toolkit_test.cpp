// The capture window as Qt holds it, on Qt's offscreen platform: the picture's paint hint
// reaches the viewport OpenCV draws into, and a hidden or deleted window reads as closed. Qt's
// messages and OpenCV's log, against a stderr nobody reads, wait in the console's queue.
#include "window_toolkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsView>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <string>

#include "capture_loop.h"
#include "console_output.h"
#include "descriptors.h"
#include "desktop_session.h"

namespace {

QWidget* captureWindow() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->objectName() == kWindowName) {
      return window;
    }
  }
  return nullptr;
}

class QtWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }
  void SetUp() override {
    const std::vector<std::string> platforms = installedQtPlatforms();
    if (std::find(platforms.begin(), platforms.end(), "offscreen") == platforms.end()) {
      // Qt aborts without it; under qemu it looks for its plugins in the host's folders.
      GTEST_SKIP() << "Qt's offscreen platform plugin is not installed where Qt looks";
    }
  }
  void TearDown() override {
    cv::destroyAllWindows();
    cv::waitKey(1);
  }
};

TEST_F(QtWindow, PicturePaintsOverItsWholeViewportUnderlaidByNothing) {
  openCaptureWindow();
  paintPictureOpaquely();

  QWidget* window = captureWindow();
  ASSERT_NE(window, nullptr);
  const QList<QGraphicsView*> views = window->findChildren<QGraphicsView*>();
  ASSERT_FALSE(views.isEmpty());  // where OpenCV draws the picture
  for (const QGraphicsView* view : views) {
    EXPECT_TRUE(view->viewport()->testAttribute(Qt::WA_OpaquePaintEvent));
  }
}

TEST_F(QtWindow, ReadsAsClosedOnceHiddenOrDeleted) {
  openCaptureWindow();
  EXPECT_FALSE(windowClosed());

  QWidget* window = captureWindow();
  ASSERT_NE(window, nullptr);
  window->hide();  // what a window manager's close does to it
  EXPECT_TRUE(windowClosed());
  window->show();
  EXPECT_FALSE(windowClosed());

  cv::destroyAllWindows();
  for (int look = 0; look < 10 && captureWindow() != nullptr; ++look) {
    cv::waitKey(1);
  }
  ASSERT_EQ(captureWindow(), nullptr);
  EXPECT_TRUE(windowClosed());
}

// Both written at once, on the test's thread, while stderr is a full pipe; both come, in order,
// once the pipe is read.
TEST(ToolkitMessages, WaitInTheConsolesQueueForAStderrNobodyReads) {
  support::FullPipe errors;
  ASSERT_TRUE(errors.isOpen());
  const int savedErr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedErr, 0);
  ASSERT_EQ(::dup2(errors.writeEnd(), STDERR_FILENO), STDERR_FILENO);
  sendToolkitMessagesToConsole();
  const cv::utils::logging::LogLevel level =
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);
  qWarning("servo-cam test: Qt's warning");
  CV_LOG_WARNING(nullptr, "servo-cam test: OpenCV's warning");
  cv::utils::logging::setLogLevel(level);
  const bool queued = !drainConsole(std::chrono::milliseconds(100));

  const std::string read = errors.readUntil("OpenCV's warning", std::chrono::milliseconds(5000));
  const bool drained = drainConsole();
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedErr);
  EXPECT_TRUE(queued) << "a full pipe took the lines";
  EXPECT_TRUE(drained);
  const std::string shown = read.substr(std::min(read.size(), errors.filled()));
  const std::size_t qt = shown.find("servo-cam test: Qt's warning\n");
  const std::size_t opencv = shown.find("servo-cam test: OpenCV's warning\n");
  EXPECT_NE(qt, std::string::npos) << shown;
  EXPECT_NE(opencv, std::string::npos) << shown;
  EXPECT_LT(qt, opencv) << shown;
}

}  // namespace
