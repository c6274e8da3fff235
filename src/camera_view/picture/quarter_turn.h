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

// The pieces of the same move for a source that comes in parts (a picture made band by band):

// The pixels of a frame of size that the turned frame covers; the rest of it is 0.
cv::Rect coveredArea(cv::Size size, const WholePixelTurn& turn);
// The source pixels that the turn puts into area.
cv::Rect sourceOfArea(const cv::Rect& area, const WholePixelTurn& turn);
// The turn of the part of a source whose top-left pixel is corner, as an image of its own.
WholePixelTurn turnOfPart(const WholePixelTurn& turn, cv::Point corner);
// Moves each pixel of source to where turn puts it, where that is inside target (of any
// size); writes no other pixel.
void moveWholePixelsInto(const cv::Mat& source, cv::Mat& target, const WholePixelTurn& turn);
// Sets every pixel of image outside area to 0.
void zeroOutside(cv::Mat& image, const cv::Rect& area);
