#include "capture_loop.h"

#include <chrono>
#include <functional>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "camera_feed.h"
#include "command_link.h"
#include "console_output.h"
#include "end_request.h"
#include "picture_fit.h"
#include "picture_turn.h"
#include "rotate_image.h"
#include "window_toolkit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kFrameWidth = kAskedFrameWidth;
constexpr int kFrameHeight = kAskedFrameHeight;
constexpr milliseconds kKeyWait(33);
// The look at the window's events after a frame, where the loop waits for frames on the feed.
constexpr milliseconds kEventLook(1);

constexpr const char* kNoPictureText = "camera 0 delivers no picture";
constexpr double kNoPictureTextScale = 0.8;
constexpr int kNoPictureTextThickness = 2;
// A grey, the same in the R,G,B order of the program's pictures and in OpenCV's B,G,R.
const cv::Scalar kNoPictureTextColour(200, 200, 200);

// Black, of the size asked of the camera.
cv::Mat blankPicture() { return {kFrameHeight, kFrameWidth, CV_8UC3, cv::Scalar::all(0)}; }

// Whether camera 0 is delivering, with the lines that say when it stops and comes back.
class CameraWatch {
 public:
  explicit CameraWatch(Clock::time_point now) : lastFrame(now) {}

  bool isLost() const { return lost; }

  void frameArrived(Clock::time_point now) {
    lastFrame = now;
    delivered = true;
    if (lost) {
      consoleState(StateOf::Camera, "[i] camera %d delivers frames again\n", kCameraIndex);
      lost = false;
    }
  }

  // True when this pass is the one that loses the camera: it could not be opened from the
  // start, or has been silent too long. A camera that delivered and is closed now is being
  // opened again at once: only its silence counts.
  bool noFrame(CameraNews news, Clock::time_point now) {
    const bool neverOpened = news == CameraNews::Closed && !delivered;
    if (lost || (!neverOpened && now - lastFrame < kSilentCamera)) {
      return false;
    }
    consoleState(StateOf::Camera, "[!] camera %d delivered no frame\n", kCameraIndex);
    lost = true;
    return true;
  }

 private:
  Clock::time_point lastFrame;
  bool delivered = false;
  bool lost = false;
};

// The size turned frames are shown at, so that the window fits the screen: asked of the
// screen once for each size of frame.
class ShownSize {
 public:
  cv::Size of(cv::Size picture) {
    if (picture != lastPicture) {
      lastPicture = picture;
      area = screenWorkArea();
      shown = area ? fittedPictureSize(picture, area->size()) : picture;
      placed = false;
      sayIfTooSmall();
    }
    return shown;
  }

  // Once for each size of frame, after it is shown: a window placed for a smaller picture is
  // moved back onto the screen.
  void keepWindowOnScreen() {
    if (placed || !area) {
      return;
    }
    placed = true;
    try {
      const cv::Rect picture = cv::getWindowImageRect(kWindowName);
      if (const auto place = windowPlaceWithin(*area, picture.tl(), shown)) {
        cv::moveWindow(kWindowName, place->x, place->y);
      }
    } catch (const cv::Exception&) {
      // no window to move: it was closed, and the loop ends
    }
  }

 private:
  // Once a run: the window is then as small as it gets, its sliders partly off the screen.
  void sayIfTooSmall() {
    if (tooSmallSaid || !area) {
      return;
    }
    if (const std::string line = tooSmallScreenLine(area->size()); !line.empty()) {
      consoleErr("%s", line.c_str());
      tooSmallSaid = true;
    }
  }

  cv::Size lastPicture;
  cv::Size shown;
  std::optional<cv::Rect> area;
  bool placed = true;
  bool tooSmallSaid = false;
};

// A picture shown, scaled down where it would not fit the screen: the working frame (the
// feed's copy of the camera's frame, made turned on the camera thread, which the loop shows and
// hands back), or the picture that says none comes.
void showFitted(const cv::Mat& picture, const std::optional<cv::Rect>& changing,
                ShownSize& shownSize, cv::Mat& scaled) {
  const cv::Size size = shownSize.of(picture.size());
  if (size == picture.size()) {
    showPicture(picture, changing);
  } else {
    cv::resize(picture, scaled, size, 0, 0, cv::INTER_AREA);
    showPicture(scaled);
  }
  shownSize.keepWindowOnScreen();
}

}  // namespace

cv::Mat noPictureImage() {
  cv::Mat image = blankPicture();
  int baseline = 0;
  const cv::Size text = cv::getTextSize(kNoPictureText, cv::FONT_HERSHEY_SIMPLEX,
                                        kNoPictureTextScale, kNoPictureTextThickness, &baseline);
  const cv::Point origin((kFrameWidth - text.width) / 2, (kFrameHeight + text.height) / 2);
  cv::putText(image, kNoPictureText, origin, cv::FONT_HERSHEY_SIMPLEX, kNoPictureTextScale,
              kNoPictureTextColour, kNoPictureTextThickness, cv::LINE_AA);
  return image;
}

void openCaptureWindow() {
  cv::namedWindow(kWindowName, kWindowFlags);
  // Win32 sizes each slider's toolbar button to the window's width when the
  // slider is made, and keeps it: the window needs the picture's width first.
  showPicture(blankPicture());
  paintPictureOpaquely();
}

void runCaptureLoop(FrameReader* reader) {
  // Where the feed's news can end the window's wait, the loop sleeps there alone until a frame,
  // an event or the key wait's end comes; elsewhere it waits for frames on the feed and looks
  // at the window's events briefly after each.
  const std::function<void()> wakeWindow = windowWaker();
  const bool framesWakeWindow = static_cast<bool>(wakeWindow);
  CameraFeed feed(reader, wakeWindow);
  cv::Mat workingFrame;  // the feed's newest picture, turned, the loop's until the next is taken
  CameraWatch watch(Clock::now());
  ShownSize shownSize;
  cv::Mat scaled;     // a frame too large for the screen, as shown
  takeEscapePress();  // watches the keys from before the first wait on
  for (;;) {
    const bool waitInWindow = framesWakeWindow || watch.isLost();
    const CameraNews news = feed.next(workingFrame, waitInWindow ? milliseconds(0) : kKeyWait);
    const Clock::time_point now = Clock::now();
    if (news == CameraNews::Frame) {
      watch.frameArrived(now);
      // Around the turned frame, every working frame is black.
      showFitted(workingFrame, turnedPictureArea(workingFrame.size(), kPictureTurnDegrees),
                 shownSize, scaled);
    } else if (watch.noFrame(news, now)) {
      showFitted(noPictureImage(), std::nullopt, shownSize, scaled);
    }
    const int key = waitForWindowEvents(framesWakeWindow || watch.isLost() ? kKeyWait : kEventLook);
    // Once a pass, after the window's events: what ends the loop.
    if (endRequested(key)) {
      break;
    }
    keepCommandLinkAlive();
  }
  feed.stop();
}
