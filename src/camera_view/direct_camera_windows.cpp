// On Windows OpenCV's capture reads the camera: there is no direct path.
#include "direct_camera.h"

DirectCamera::Opened DirectCamera::open(cv::Size /*asked*/) { return Opened::Unusable; }

DirectCamera::Read DirectCamera::read(cv::Mat& /*frame*/, std::chrono::milliseconds /*wait*/) {
  return Read::Gone;
}

void DirectCamera::close() {}
