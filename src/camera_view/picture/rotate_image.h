#pragma once

#include <opencv2/core.hpp>

// Turns image about its centre by angleDegrees (positive is anticlockwise on
// screen), in place, keeping its size, depth and channel count. Pixels whose
// source lies outside the image become 0.
void rotateImage(cv::Mat& image, double angleDegrees);
