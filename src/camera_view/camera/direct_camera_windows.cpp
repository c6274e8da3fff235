// On Windows OpenCV's capture reads the camera: there is no direct path.
#include "direct_camera.h"

CameraRefusal DirectCamera::open(cv::Size /*asked*/) {
  CameraRefusal refusal;
  refusal.reason = CameraRefusal::Reason::NoDirectPath;
  return refusal;
}

DirectCamera::Read DirectCamera::read(cv::Mat& /*frame*/, std::chrono::milliseconds /*wait*/) {
  return Read::Gone;
}

void DirectCamera::close() {}
