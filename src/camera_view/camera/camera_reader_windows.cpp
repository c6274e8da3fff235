/*
 * Wraps an OpenCV capture as the feed's reader, without checking here that it opened.
 */
#include <opencv2/videoio.hpp>

#include "camera_reader.h"
#include "opencv_capture.h"

std::unique_ptr<FrameReader> cameraZeroReader() {
  cv::VideoCapture capture;
  openCameraWithoutV4l2(capture);
  return std::make_unique<OpenCvCapture>(capture);
}
