#include "jpeg_image.h"

#include <cstring>
#include <vector>

namespace {

constexpr uchar kMarker = 0xFF;
constexpr uchar kStartOfImage = 0xD8;
constexpr uchar kEndOfImage = 0xD9;
constexpr std::size_t kHeaderAlignment = 4;

std::size_t byteCount(const cv::Mat& image) { return image.total() * image.elemSize(); }

}  // namespace

bool isWholeJpeg(const unsigned char* bytes, std::size_t count) {
  if (count < 4) {
    return false;
  }
  std::size_t end = count;
  while (end > 2 && bytes[end - 1] == 0) {
    --end;
  }
  return bytes[0] == kMarker && bytes[1] == kStartOfImage && bytes[end - 2] == kMarker &&
         bytes[end - 1] == kEndOfImage;
}

bool isWholeJpeg(const cv::Mat& image) {
  return image.isContinuous() && isWholeJpeg(image.ptr(), byteCount(image));
}

bool mendCutByPreviousLength(cv::Mat& image, std::size_t previousBytes) {
  const std::size_t bytes = byteCount(image);
  const std::size_t lost = (kHeaderAlignment - bytes % kHeaderAlignment) % kHeaderAlignment;
  if (!image.isContinuous() || bytes < 2 || bytes != previousBytes || lost == 0 ||
      isWholeJpeg(image)) {
    return false;
  }
  const uchar* data = image.ptr();
  if (data[0] != kMarker || data[1] != kStartOfImage) {
    return false;
  }
  // A lone marker byte at the end is the end marker's first half. Without it the whole end
  // marker was lost: two lost bytes are just that, but of three the first may have been the
  // picture's last data byte or the marker's and the last padding, which no one can tell apart,
  // and such an image is left cut.
  std::vector<uchar> tail;
  if (data[bytes - 1] != kMarker) {
    if (lost != 2) {
      return false;
    }
    tail.push_back(kMarker);
  }
  tail.push_back(kEndOfImage);
  cv::Mat mended(1, static_cast<int>(bytes + tail.size()), CV_8UC1);
  std::memcpy(mended.ptr(), data, bytes);
  std::memcpy(mended.ptr() + bytes, tail.data(), tail.size());
  image = mended;
  return true;
}
