#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

// The pixels of every picture made from a camera's buffer: 3 bytes, R, G, B. That is the order
// of Qt's RGB888 images, which the window draws from the program's memory; OpenCV's B, G, R
// would cost a swap a frame.
inline constexpr int kPictureType = CV_8UC3;

// The layout of a camera's frames as its driver describes them: a V4L2 pixel format (a
// fourcc), the frame's size and its first plane's bytes per row (the chroma rows of YU12 have
// half of them, those of NV12 as many).
struct PictureLayout {
  std::uint32_t fourcc = 0;
  cv::Size size;
  std::size_t bytesPerLine = 0;
};

// The pixel formats taken, most wanted first: YUYV and MJPEG, which most cameras send at
// 640x480, then the rest, colour before grey.
const std::vector<std::uint32_t>& readableFormats();

// Whether layout is one the program can turn into a picture.
bool isReadableLayout(const PictureLayout& layout);

// The bytes of a row of width pixels without padding; 0 for a compressed format.
std::size_t packedRowBytes(std::uint32_t fourcc, int width);

// The bytes a whole frame of an uncompressed layout fills; 0 for a compressed one.
std::size_t wholeFrameBytes(const PictureLayout& layout);

// The bytes of one buffer, bytesUsed long, as a picture of layout's size and kPictureType in
// picture, which keeps its memory from call to call. False when they hold no whole picture (cut
// short, empty, not a whole JPEG image, one of another size or one that does not decode):
// picture then holds nothing to show. Throws nothing.
bool bufferToPicture(const PictureLayout& layout, const unsigned char* bytes, std::size_t bytesUsed,
                     cv::Mat& picture);

// The same picture turned by angleDegrees as rotatedImage (rotate_image.h) turns it, in turned,
// which keeps its memory where the turn moves whole pixels: then made in one pass from the
// buffer, a JPEG image decoded only where the turn looks, but for Bayer frames, which are
// converted whole first. Where the turn moves whole pixels and turned comes back of the same
// size and type, the black around the turned frame is taken to be there still, as the last
// call with the same angle left it: the black is written only into a turned made anew. False,
// and throws nothing, as bufferToPicture.
bool bufferToTurnedPicture(const PictureLayout& layout, const unsigned char* bytes,
                           std::size_t bytesUsed, double angleDegrees, cv::Mat& turned);
