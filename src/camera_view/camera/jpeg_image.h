#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

// A whole JPEG image: its start marker first and its end marker last, but for the zero padding
// some cameras put after it.
bool isWholeJpeg(const unsigned char* bytes, std::size_t count);
bool isWholeJpeg(const cv::Mat& image);

// OpenCV 4.6's V4L2 capture hands an undecoded image over at the length of the one before
// whenever the new one is up to three bytes longer and its length rounds that one's up to a
// multiple of four: it keeps the old header, sized to the rounded length. Such an image, of
// previousBytes and not a multiple of four, is given its end marker back when the lost bytes
// can only have been the marker and zero padding. True when image is now whole.
bool mendCutByPreviousLength(cv::Mat& image, std::size_t previousBytes);
