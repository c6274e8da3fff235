#include "capture_loop.h"

#include <cstdio>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <opencv2/highgui.hpp>

#include "command_link.h"
#include "rotate_image.h"
#include "slider_commands.h"
#include "wire_format.h"

namespace {

constexpr int kCameraIndex = 0;
constexpr double kFrameWidth = 640.0;
constexpr double kFrameHeight = 480.0;
constexpr int kSerialPort = 19;
constexpr double kRotationDegrees = 90.0;
constexpr int kKeyWaitMilliseconds = 33;
constexpr signed char kEndKey = 27;
// glibc's largest mmap threshold: frames up to 4K in size stay in the heap.
constexpr int kHeapFrameBytes = 32 * 1024 * 1024;

void reportMissingFrameOnce(bool& reported) {
  if (!reported) {
    std::fprintf(stderr, "[!] camera %d delivered no frame\n", kCameraIndex);
    std::fflush(stderr);
    reported = true;
  }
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

void runCaptureLoop(cv::VideoCapture& capture) {
  cv::Mat currentFrame;  // owned by the grab; refilled in place every pass
  cv::Mat workingFrame;
  bool missingFrameReported = false;
  do {
    if (capture.read(currentFrame) && !currentFrame.empty()) {
      workingFrame = currentFrame.clone();
      rotateImage(workingFrame, kRotationDegrees);
      cv::imshow(kWindowName, workingFrame);
      workingFrame.release();
    } else {
      reportMissingFrameOnce(missingFrameReported);
    }
  } while (!isEndKey(cv::waitKey(kKeyWaitMilliseconds)));
}

int runServoCam() {
  keepFrameBuffersInHeap();
  cv::VideoCapture capture(kCameraIndex);
  capture.set(cv::CAP_PROP_FRAME_WIDTH, kFrameWidth);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, kFrameHeight);
  cv::namedWindow(kWindowName, kWindowFlags);

  std::printf("[i] try to open COM-port %d\n", kSerialPort);
  std::fflush(stdout);
  if (!commandLink.connect(kSerialPort, kLineBaudRate)) {
    std::printf("[!] Error open COM-port!\n");
    std::fflush(stdout);
    return 1;
  }
  std::printf("[i] ok\n");
  std::fflush(stdout);
  createSliders(kWindowName);

  runCaptureLoop(capture);

  commandLink.disconnect();
  capture.release();
  cv::destroyWindow(kWindowName);
  return 0;
}
