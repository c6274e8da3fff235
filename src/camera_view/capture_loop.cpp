#include "capture_loop.h"

#include <chrono>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "camera_feed.h"
#include "command_link.h"
#include "console_output.h"
#include "end_request.h"
#include "quiet_opencv.h"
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
constexpr milliseconds kKeyWait(33);
constexpr signed char kEndKey = 27;
// glibc's largest mmap threshold: frames up to 4K in size stay in the heap.
constexpr int kHeapFrameBytes = 32 * 1024 * 1024;

constexpr const char* kNoPictureText = "camera 0 delivers no picture";
constexpr double kNoPictureTextScale = 0.8;
constexpr int kNoPictureTextThickness = 2;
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
    if (lost) {
      consoleErr("[i] camera %d delivers frames again\n", kCameraIndex);
      lost = false;
    }
  }

  // True when this pass is the one that loses the camera: it is closed, or has been silent
  // too long.
  bool noFrame(CameraNews news, Clock::time_point now) {
    if (lost || (news != CameraNews::Closed && now - lastFrame < kSilentCamera)) {
      return false;
    }
    consoleErr("[!] camera %d delivered no frame\n", kCameraIndex);
    lost = true;
    return true;
  }

 private:
  Clock::time_point lastFrame;
  bool lost = false;
};

// The camera's frame turned and shown, in the order clone, rotate, show, release.
void showFrame(const cv::Mat& currentFrame) {
  cv::Mat workingFrame = currentFrame.clone();
  rotateImage(workingFrame, kRotationDegrees);
  cv::imshow(kWindowName, workingFrame);
  workingFrame.release();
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

namespace {

// Asks an open camera for the frame size; it may give another, which the loop shows as given.
void askFrameSize(cv::VideoCapture& capture) {
  capture.set(cv::CAP_PROP_FRAME_WIDTH, kFrameWidth);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, kFrameHeight);
}

}  // namespace

bool openCamera(cv::VideoCapture& capture) {
#ifdef __linux__
  // GStreamer, which OpenCV tries first where its V4L2 plug-in is installed,
  // keeps frames of its own that the loop cannot drain. A failed V4L2 try is
  // quiet: OpenCV's own choice, tried next, says why it finds no camera.
  {
    const QuietOpenCv quiet;
    if (capture.open(kCameraIndex, cv::CAP_V4L2)) {
      askFrameSize(capture);
      return true;
    }
  }
#endif
  capture.open(kCameraIndex, cv::CAP_ANY);
  askFrameSize(capture);
  return capture.isOpened();
}

bool reopenCamera(cv::VideoCapture& capture, int backend) {
  // OpenCV's own choice would load every back end it has on each try, Debian's gPhoto2 one
  // with its camera libraries among them, which costs time and memory every second.
  capture.open(kCameraIndex, backend);
  askFrameSize(capture);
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
  CameraFeed feed(capture, reopen);
  cv::Mat currentFrame;  // the feed's newest frame, the loop's until the next is taken
  CameraWatch watch(Clock::now());
  for (;;) {
    // Paced by the camera: each frame is shown as soon as the feed has it, and window events
    // are handled after it; without a camera the key wait paces the loop.
    const milliseconds frameWait = watch.isLost() ? milliseconds(0) : kKeyWait;
    const CameraNews news = feed.next(currentFrame, frameWait);
    const Clock::time_point now = Clock::now();
    if (news == CameraNews::Frame) {
      watch.frameArrived(now);
      showFrame(currentFrame);
    } else if (watch.noFrame(news, now)) {
      cv::imshow(kWindowName, noPictureImage());
    }
    const int key = cv::waitKey(watch.isLost() ? static_cast<int>(kKeyWait.count()) : 1);
    // Once a pass, after the window's events: what ends the loop.
    if (endRequested(key)) {
      break;
    }
    keepCommandLinkAlive();
  }
  feed.stop();
}

int runServoCam() {
  keepFrameBuffersInHeap();
  cv::VideoCapture capture;
  openCamera(capture);
  openCaptureWindow();

  consoleOut("[i] try to open COM-port %d\n", kSerialPort);
  if (!commandLink.connect(kSerialPort, kLineBaudRate)) {
    consoleOut("[!] Error open COM-port!\n");
    return 1;
  }
  consoleOut("[i] ok\n");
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
