#include "capture_loop.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "command_link.h"
#include "end_request.h"
#include "rotate_image.h"
#include "slider_commands.h"
#include "wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kCameraIndex = 0;
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr int kSerialPort = 19;
constexpr double kRotationDegrees = 90.0;
constexpr int kKeyWaitMilliseconds = 33;
constexpr signed char kEndKey = 27;
// glibc's largest mmap threshold: frames up to 4K in size stay in the heap.
constexpr int kHeapFrameBytes = 32 * 1024 * 1024;

// A pass longer than this was held up (a slider's pause): the frames the
// driver kept meanwhile are old, so the loop waits for a fresh one.
constexpr milliseconds kHeldPass(2 * kKeyWaitMilliseconds);
// How long a pass waits for the camera's next frame: longer than a slow
// camera's frame period, short enough that keys and sliders stay alive.
constexpr std::int64_t kFrameWaitNanoseconds = 250'000'000;
// Asking whether the driver holds another frame: just a look.
constexpr std::int64_t kDrainWaitNanoseconds = 1'000'000;
// More than the driver's queue can hold: a camera faster than this many
// frames a pass is taken as broken rather than drained forever.
constexpr int kMaxDrained = 32;
// No frame for this long, although the camera is open, counts as a loss.
constexpr milliseconds kSilentCamera(1000);
constexpr milliseconds kReopenEvery(1000);

constexpr const char* kNoPictureText = "camera 0 delivers no picture";
constexpr double kNoPictureTextScale = 0.8;
constexpr int kNoPictureTextThickness = 2;
const cv::Scalar kNoPictureTextColour(200, 200, 200);

enum class Take { Frame, NoFrameYet, Failed };

// Black, of the size asked of the camera.
cv::Mat blankPicture() { return {kFrameHeight, kFrameWidth, CV_8UC3, cv::Scalar::all(0)}; }

bool isDrainable(cv::VideoCapture& capture) { return capture.getBackendName() == "V4L2"; }

// False when the frame last taken is younger than a frame period, so that the
// driver cannot hold a newer one yet: asking would cost waitAny's shortest
// wait, a millisecond, every pass. V4L2 stamps frames with the monotonic clock,
// which steady_clock reads; stamps that do not fit it always say maybe.
bool nextFrameMayBeReady(cv::VideoCapture& capture) {
  const double framesPerSecond = capture.get(cv::CAP_PROP_FPS);
  const double stampMilliseconds = capture.get(cv::CAP_PROP_POS_MSEC);
  if (framesPerSecond <= 0 || stampMilliseconds <= 0) {
    return true;
  }
  const double nowMilliseconds =
      std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  const double age = nowMilliseconds - stampMilliseconds;
  return age < 0 || age >= 1000.0 / framesPerSecond;
}

// The newest frame the driver holds: every frame it has filled is taken, and
// handed back by the next, so the picture is never older than a frame period
// plus the pass. When it holds none, or after a held pass only stale ones,
// the next frame is waited for.
Take takeNewestFrame(cv::VideoCapture& capture, bool afterHeldPass, cv::Mat& frame) {
  if (!capture.isOpened()) {
    return Take::Failed;
  }
  if (!isDrainable(capture)) {
    return capture.read(frame) && !frame.empty() ? Take::Frame : Take::Failed;
  }
  // waitAny dequeues a frame when one is ready and keeps it until retrieved;
  // only then does the next call look at the driver's queue again.
  const std::vector<cv::VideoCapture> streams{capture};
  std::vector<int> ready;
  bool took = false;
  const auto takeReady = [&](std::int64_t waitNanoseconds) {
    if (!cv::VideoCapture::waitAny(streams, ready, waitNanoseconds)) {
      return false;
    }
    if (!capture.retrieve(frame) || frame.empty()) {
      return false;
    }
    took = true;
    return true;
  };
  try {
    for (int drained = 0;
         drained < kMaxDrained && nextFrameMayBeReady(capture) && takeReady(kDrainWaitNanoseconds);
         ++drained) {
    }
    if (!took || afterHeldPass) {
      takeReady(kFrameWaitNanoseconds);
    }
  } catch (const cv::Exception&) {
    return Take::Failed;  // the device went away under the stream
  }
  return took ? Take::Frame : Take::NoFrameYet;
}

// Whether camera 0 is delivering, with the lines that say when it stops and
// comes back.
class CameraWatch {
 public:
  explicit CameraWatch(Clock::time_point now) : lastFrame(now) {}

  void frameArrived(Clock::time_point now) {
    lastFrame = now;
    if (isLost) {
      std::fprintf(stderr, "[i] camera %d delivers frames again\n", kCameraIndex);
      std::fflush(stderr);
      isLost = false;
    }
  }

  // True when this pass is the one that loses the camera.
  bool noFrame(Take take, Clock::time_point now) {
    if (isLost || (take == Take::NoFrameYet && now - lastFrame < kSilentCamera)) {
      return false;
    }
    std::fprintf(stderr, "[!] camera %d delivered no frame\n", kCameraIndex);
    std::fflush(stderr);
    isLost = true;
    nextReopen = now + kReopenEvery;
    return true;
  }

  bool reopenDue(Clock::time_point now) {
    if (!isLost || now < nextReopen) {
      return false;
    }
    nextReopen = now + kReopenEvery;
    return true;
  }

 private:
  Clock::time_point lastFrame;
  Clock::time_point nextReopen;
  bool isLost = false;
};

// Keeps OpenCV's warnings off the console while it lives.
class QuietOpenCv {
 public:
  QuietOpenCv() : level(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCv() { cv::utils::logging::setLogLevel(level); }
  QuietOpenCv(const QuietOpenCv&) = delete;
  QuietOpenCv& operator=(const QuietOpenCv&) = delete;

 private:
  cv::utils::logging::LogLevel level;
};

// Reopening is tried every second while the camera is away; OpenCV's warnings
// for each failed try would flood the console.
void reopenQuietly(cv::VideoCapture& capture, const CameraOpener& reopen) {
  const QuietOpenCv quiet;
  capture.release();
  reopen(capture);
}

}  // namespace

void keepFrameBuffersInHeap() {
#ifdef __GLIBC__
  // Each pass frees the clone and the rotation's temporary image; with the
  // default thresholds glibc unmaps or trims them, which costs several times
  // the rotation in page faults on the next pass.
  mallopt(M_MMAP_THRESHOLD, kHeapFrameBytes);
  mallopt(M_TRIM_THRESHOLD, 2 * kHeapFrameBytes);
#endif
}

bool isEndKey(int keyCode) { return static_cast<signed char>(keyCode) == kEndKey; }

bool openCamera(cv::VideoCapture& capture) {
#ifdef __linux__
  // GStreamer, which OpenCV tries first where its V4L2 plug-in is installed,
  // keeps frames of its own that the loop cannot drain. A failed V4L2 try is
  // quiet: OpenCV's own choice, tried next, says why it finds no camera.
  bool opened = false;
  {
    const QuietOpenCv quiet;
    opened = capture.open(kCameraIndex, cv::CAP_V4L2);
  }
  if (!opened) {
    capture.open(kCameraIndex, cv::CAP_ANY);
  }
#else
  capture.open(kCameraIndex, cv::CAP_ANY);
#endif
  capture.set(cv::CAP_PROP_FRAME_WIDTH, kFrameWidth);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, kFrameHeight);
  return capture.isOpened();
}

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
  cv::imshow(kWindowName, blankPicture());
}

void runCaptureLoop(cv::VideoCapture& capture, const CameraOpener& reopen) {
  cv::Mat currentFrame;  // owned by the grab; refilled in place every pass
  cv::Mat workingFrame;
  CameraWatch watch(Clock::now());
  Clock::time_point lastTaken = Clock::now();
  do {
    const bool afterHeldPass = Clock::now() - lastTaken > kHeldPass;
    const Take take = takeNewestFrame(capture, afterHeldPass, currentFrame);
    const Clock::time_point now = Clock::now();
    lastTaken = now;
    if (take == Take::Frame) {
      watch.frameArrived(now);
      workingFrame = currentFrame.clone();
      rotateImage(workingFrame, kRotationDegrees);
      cv::imshow(kWindowName, workingFrame);
      workingFrame.release();
    } else if (watch.noFrame(take, now)) {
      cv::imshow(kWindowName, noPictureImage());
    }
    if (watch.reopenDue(now)) {
      reopenQuietly(capture, reopen);
    }
    keepCommandLinkAlive();
  } while (!endRequested(cv::waitKey(kKeyWaitMilliseconds)));
}

int runServoCam() {
  keepFrameBuffersInHeap();
  cv::VideoCapture capture;
  openCamera(capture);
  openCaptureWindow();

  std::printf("[i] try to open COM-port %d\n", kSerialPort);
  std::fflush(stdout);
  if (!commandLink.connect(kSerialPort, kLineBaudRate)) {
    std::printf("[!] Error open COM-port!\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("[i] ok\n");
  std::fflush(stdout);
  keepCommandLink(kSerialPort, kLineBaudRate);
  createSliders(kWindowName);

  runCaptureLoop(capture);

  commandLink.disconnect();
  capture.release();
  // Not destroyWindow: a window the user closed is gone already under Win32,
  // and destroyWindow throws for it.
  cv::destroyAllWindows();
  return 0;
}
