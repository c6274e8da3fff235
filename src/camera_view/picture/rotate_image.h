#pragma once

#include <opencv2/core.hpp>
#include <optional>

#include "quarter_turn.h"

// Turns image about its centre by angleDegrees (positive is anticlockwise on
// screen), in place, keeping its size, depth and channel count. Pixels whose
// source lies outside the image become 0.
void rotateImage(cv::Mat& image, double angleDegrees);

// The turn rotateImage makes of an 8-bit image of size by moving whole pixels; none where it
// interpolates.
std::optional<WholePixelTurn> wholePixelTurnOf(cv::Size size, double angleDegrees);

// The part of an image of size that rotateImage fills from the image turned by angleDegrees:
// the rest is black in every image of that size it turns. The whole image where it interpolates.
cv::Rect turnedPictureArea(cv::Size size, double angleDegrees);

// image turned as rotateImage turns it, into a new image of its own, made in one pass: the
// same pixels as a clone turned in place, without the clone. image is left as it is.
cv::Mat rotatedImage(const cv::Mat& image, double angleDegrees);
