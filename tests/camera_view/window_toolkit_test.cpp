// The capture window as Qt holds it, on Qt's offscreen platform: the picture's paint hint
// reaches the viewport OpenCV draws into, and a hidden or deleted window reads as closed.
#include "window_toolkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsView>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <opencv2/highgui.hpp>

#include "capture_loop.h"
#include "desktop_session.h"
#include "window_name.h"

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

}  // namespace
