#pragma once

#include <opencv2/videoio.hpp>

// Camera 0 opened through OpenCV's capture, asked for the frame size of camera_feed.h: the
// feed's way to the camera where it has no V4L2 path to it.

// Opens camera 0 into capture through OpenCV's own choice of back end, quietly; true when the
// camera is open. On Linux, where the feed opens camera 0 itself through V4L2, it opens
// nothing and returns false.
bool openCameraWithoutV4l2(cv::VideoCapture& capture);

// Opens camera 0 again, through backend only.
bool reopenCamera(cv::VideoCapture& capture, int backend);
