// On Windows OpenCV's capture reads the camera: there is no V4L2 path.
#include "v4l2_camera.h"

CameraRefusal V4l2Camera::open(cv::Size /*asked*/) {
  CameraRefusal refusal;
  refusal.reason = CameraRefusal::Reason::NoV4l2Path;
  return refusal;
}

V4l2Camera::Read V4l2Camera::read(cv::Mat& /*frame*/, std::chrono::milliseconds /*wait*/) {
  return Read::Gone;
}

void V4l2Camera::close() {}
