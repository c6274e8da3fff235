#pragma once

#include <cstddef>
#include <functional>
#include <opencv2/core.hpp>

// Decodes a whole JPEG image of size (the stream's) into picture, of kPictureType
// (camera_picture.h), reusing its memory. False for an image that is not whole, declares
// another size or does not decode cleanly (data missing inside it). Says nothing on the
// console: a camera's damaged image is skipped, not reported.
bool decodeJpegQuietly(const unsigned char* bytes, std::size_t count, cv::Size size,
                       cv::Mat& picture);

// What is handed each band of a decode band by band: its rows, and its top-left pixel's place
// in the image. The band is valid until the call returns.
using JpegBandTaker = std::function<void(const cv::Mat& band, cv::Point corner)>;

// Decodes only the part of a whole JPEG image of size that holds area, in bands of its rows
// from the top, each handed to takeBand: a band has area's columns and those left of them to
// the decoder's block boundary. Its pixels are those of the whole image decodeJpegQuietly
// makes. False, quietly, as decodeJpegQuietly: then takeBand may have had the bands above the
// damage.
bool decodeJpegBandsQuietly(const unsigned char* bytes, std::size_t count, cv::Size size,
                            const cv::Rect& area, const JpegBandTaker& takeBand);
