// What an emulated camera draws into every frame, and how a test reads it back: the frame's
// number as a row of black and white cells with its complement under it (so that a picture
// torn between two frames reads as nothing), and two orientation marks, a red square right of
// the centre and a blue one below it.
//
// The cells lie in the middle of the frame's width, where a quarter turn about the centre
// keeps them inside the picture.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>

namespace camera_stamp {

constexpr int kNumberBits = 24;

// A frame of that size with the marks and number drawn in (BGR).
cv::Mat stampedFrame(cv::Size size, std::uint32_t number);
// Draws only the number into a frame made by stampedFrame.
void drawNumber(cv::Mat& frame, std::uint32_t number);

// The marks' centres and half their side, in the frame.
cv::Point redMark(cv::Size size);
cv::Point blueMark(cv::Size size);
int markHalfSide(cv::Size size);

// Where a point of the frame lands once the frame is turned a quarter turn anticlockwise about
// its centre into a picture of the same size.
cv::Point turnedAnticlockwise(cv::Size size, cv::Point inFrame);

// The number in a picture of 3- or 4-byte pixels; picture is the frame itself, or with turned, the frame as turned
// above. Nothing when the cells do not hold a number and its complement.
std::optional<std::uint32_t> readNumber(const cv::Mat& picture, bool turned);

// The smallest rectangle of the frame that holds every cell: all that drawNumber changes.
cv::Rect numberArea(cv::Size size);

// The smallest rectangle of the turned picture that holds every cell.
cv::Rect turnedNumberArea(cv::Size size);

}  // namespace camera_stamp
