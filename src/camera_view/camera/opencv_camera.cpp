#include "opencv_camera.h"

#include "camera_feed.h"
#include "quiet_opencv.h"

namespace {

// Asks an open camera for the frame size; it may give another, which the loop shows as given.
void askFrameSize(cv::VideoCapture& capture) {
  capture.set(cv::CAP_PROP_FRAME_WIDTH, kAskedFrameWidth);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, kAskedFrameHeight);
}

}  // namespace

bool openCameraWithoutV4l2(cv::VideoCapture& capture) {
#ifdef __linux__
  // The feed opens camera 0 itself, straight through V4L2. OpenCV's own choice of back end
  // would try GStreamer first, whose pipeline keeps frames of its own and speaks on stderr.
  (void)capture;
  return false;
#else
  const QuietOpenCv quiet;  // a missing camera is the loop's to report, in its own words
  capture.open(kCameraIndex, cv::CAP_ANY);
  askFrameSize(capture);
  return capture.isOpened();
#endif
}

bool reopenCamera(cv::VideoCapture& capture, int backend) {
  // OpenCV's own choice would load every back end it has on each try, Debian's gPhoto2 one
  // with its camera libraries among them, which costs time and memory every second.
  capture.open(kCameraIndex, backend);
  askFrameSize(capture);
  return capture.isOpened();
}
