#pragma once

#include <cstddef>
#include <opencv2/core.hpp>

// Decodes a whole JPEG image of size (the stream's) into picture, of kPictureType
// (camera_picture.h), reusing its memory. False for an image that is not whole, declares
// another size or does not decode cleanly (data missing inside it). Says nothing on the
// console: a camera's damaged image is skipped, not reported.
bool decodeJpegQuietly(const unsigned char* bytes, std::size_t count, cv::Size size,
                       cv::Mat& picture);
