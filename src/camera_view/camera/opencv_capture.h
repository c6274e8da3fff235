#pragma once

#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "camera_feed.h"
#include "opencv_camera.h"

// What the reader calls to open camera 0 again through backend (a cv::VideoCaptureAPIs value),
// the one its capture was open with.
using CameraOpener = std::function<bool(cv::VideoCapture& capture, int backend)>;

// The back end camera 0 is reopened through: the one capture is open with, or where it is not
// open, V4L2 on Linux and OpenCV's own choice elsewhere.
int reopenBackend(cv::VideoCapture& capture);

// The feed's reader through OpenCV's capture: camera 0 where there is no V4L2 path, a video
// file in the tests, its frames 3-byte B,G,R (the feed makes them R,G,B). Its JPEG images are
// taken undecoded where OpenCV's V4L2 capture gives them, so that one cut short is mended or
// skipped rather than shown half grey.
class OpenCvCapture final : public FrameReader {
 public:
  // Takes capture over, open or not: the caller's is left closed, and this one's release
  // closes the device.
  explicit OpenCvCapture(cv::VideoCapture& capture, CameraOpener reopen = reopenCamera);

  bool isOpen() override;
  Read read(cv::Mat& frame) override;
  bool reopen() override;
  void close() override;

 private:
  cv::VideoCapture capture;
  CameraOpener opener;
  int backend;
  cv::Mat jpeg;
  bool jpegUndecoded = false;
  std::size_t jpegBytes = 0;  // the undecoded image before
  bool firstAfterOpen = true;
};
