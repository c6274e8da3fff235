#pragma once

// The engine of the exact quarter turn: moves whole pixels from one image
// into another as a turn by a multiple of 90 degrees puts them.
#include <opencv2/core.hpp>

// A turn by a multiple of 90 degrees in whole pixels:
// target = [cosine sine; -sine cosine] * source + shift.
struct WholePixelTurn {
  int cosine;
  int sine;
  cv::Point shift;
};

// Fills target, of source's size and type, as the warp would for this turn:
// each pixel the turned source covers is a source pixel moved whole, every
// other pixel is 0. At most 4 channels, for the zero fill.
void moveWholePixels(const cv::Mat& source, cv::Mat& target, const WholePixelTurn& turn);
