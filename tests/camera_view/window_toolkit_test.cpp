// The capture window as Qt holds it, on Qt's offscreen platform: each picture shown is what the
// viewport OpenCV draws into paints, whichever way it took, the picture's paint hint reaches that
// viewport, and a hidden or deleted window reads as closed. Qt's
// messages and OpenCV's log, against a stderr nobody reads, wait in the console's queue.
#include "window_toolkit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QImage>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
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

QWidget* pictureArea() {
  QWidget* window = captureWindow();
  if (window == nullptr) {
    return nullptr;
  }
  const QList<QGraphicsView*> views = window->findChildren<QGraphicsView*>();
  return views.isEmpty() ? nullptr : views.front()->viewport();
}

// What the picture area shows once the window's events are handled, read from the window's
// backing store as the screen shows it, as BGR: Qt's RGB32 is B,G,R,255 in memory.
cv::Mat shownPicture(cv::Size expected) {
  QWidget* area = pictureArea();
  const QSize size(expected.width, expected.height);
  for (int look = 0; look < 50 && area != nullptr && area->size() != size; ++look) {
    cv::waitKey(1);
  }
  if (area == nullptr) {
    return {};
  }
  for (int look = 0; look < 5; ++look) {
    QCoreApplication::processEvents();
  }
  QWidget* window = area->window();
  const QPoint corner = area->mapTo(window, QPoint(0, 0));
  const QImage shown =
      QGuiApplication::primaryScreen()
          ->grabWindow(window->winId(), corner.x(), corner.y(), area->width(), area->height())
          .toImage()
          .convertToFormat(QImage::Format_RGB32);
  const cv::Mat pixels(shown.height(), shown.width(), CV_8UC4,
                       const_cast<uchar*>(shown.constBits()),  // NOLINT: read only
                       static_cast<std::size_t>(shown.bytesPerLine()));
  cv::Mat bgr;
  cv::cvtColor(pixels, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

cv::Mat asBgr(const cv::Mat& rgb) {
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// The part of the picture area Qt painted since the last take.
class PaintedPart : public QObject {
 public:
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      painted += static_cast<const QPaintEvent*>(event)->region();
    }
    return false;  // the paint goes on to whoever paints
  }

  QRect take() {
    const QRect part = painted.boundingRect();
    painted = QRegion();
    return part;
  }

 private:
  QRegion painted;
};

enum class Fill { Noise, PartOfAWiderPicture };

// An R,G,B picture of its own every time, which only showPicture keeps once the caller lets it go.
cv::Mat pictureOf(cv::Size size, Fill fill, int seed) {
  cv::RNG random(static_cast<std::uint64_t>(seed));
  cv::Mat whole(size.height, fill == Fill::PartOfAWiderPicture ? size.width + 7 : size.width,
                CV_8UC3);
  random.fill(whole, cv::RNG::UNIFORM, 0, 256);
  return whole.colRange(0, size.width);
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

// The window paints the pictures of the size it shows from their own memory, the rest through
// OpenCV, and draws again only the changing part of a picture whose last one had the same: a
// stale picture, red and blue swapped, rows read at the wrong pitch, a picture whose memory was
// let go or a part left undrawn would show here.
TEST_F(QtWindow, PaintsEachPictureShownWhicheverWayItIsDrawn) {
  struct Shown {
    const char* what;
    cv::Size size;
    Fill fill;
    std::optional<cv::Rect> changing;  // the picture is the last one's outside it, if it had it
  };
  const cv::Size large(640, 480);
  const cv::Size small(240, 320);
  const cv::Rect middle(80, 0, 480, 480);
  const cv::Rect top(0, 0, 240, 240);
  const Shown sequence[] = {
      {"first picture, of the size the window opened at", large, Fill::Noise, std::nullopt},
      {"next one", large, Fill::Noise, std::nullopt},
      {"one more, rows wider than the picture", large, Fill::PartOfAWiderPicture, std::nullopt},
      {"one changing in part, after one that did not", large, Fill::Noise, middle},
      {"then the same part changing", large, Fill::PartOfAWiderPicture, middle},
      {"and again", large, Fill::Noise, middle},
      {"another part changing", large, Fill::Noise, cv::Rect(0, 0, 320, 240)},
      {"a picture of another size, through OpenCV", small, Fill::Noise, top},
      {"changing in part, after OpenCV's picture", small, Fill::Noise, top},
      {"and again of that size", small, Fill::PartOfAWiderPicture, top},
      {"back to the first size, through OpenCV", large, Fill::Noise, middle},
      {"and the same part changing there", large, Fill::Noise, middle},
  };
  openCaptureWindow();
  int seed = 1;
  cv::Mat last;  // the last picture shown
  std::optional<cv::Rect> lastChanging;
  bool lastPaintedByTheWindow = true;  // not through OpenCV, which paints all of it
  PaintedPart paintedPart;
  ASSERT_NE(pictureArea(), nullptr);
  pictureArea()->installEventFilter(&paintedPart);
  for (const Shown& shown : sequence) {
    SCOPED_TRACE(shown.what);
    const bool sameSize = last.empty() || last.size() == shown.size;
    const bool inPart = shown.changing && shown.changing == lastChanging && sameSize;
    const bool partPainted = inPart && lastPaintedByTheWindow;
    lastPaintedByTheWindow = sameSize;
    paintedPart.take();
    cv::Mat expected;
    {
      cv::Mat picture = pictureOf(shown.size, shown.fill, seed++);
      if (inPart) {
        cv::Mat outside = last.clone();
        picture(*shown.changing).copyTo(outside(*shown.changing));
        outside.copyTo(picture);
      }
      expected = asBgr(picture);
      last = picture.clone();
      lastChanging = shown.changing;
      showPicture(picture, shown.changing);
    }
    const cv::Mat onScreen = shownPicture(shown.size);
    ASSERT_EQ(onScreen.size(), shown.size);
    EXPECT_EQ(cv::norm(onScreen, expected, cv::NORM_INF), 0.0);
    const cv::Rect whole(cv::Point(0, 0), shown.size);
    const cv::Rect drawn = partPainted ? *shown.changing : whole;
    EXPECT_EQ(paintedPart.take(), QRect(drawn.x, drawn.y, drawn.width, drawn.height));
  }
  pictureArea()->removeEventFilter(&paintedPart);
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
