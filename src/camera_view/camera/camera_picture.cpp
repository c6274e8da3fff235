#include "camera_picture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "jpeg_picture.h"

namespace {

const std::vector<std::uint32_t> kReadableFormats = {
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_JPEG,  V4L2_PIX_FMT_NV12,
    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_GREY,
};

bool isJpeg(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

// Bytes per pixel of the first plane.
std::size_t pixelBytes(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
      return 3;
    default:
      return 1;  // the luma plane of NV12 and YU12, and GREY
  }
}

bool isPlanar420(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_YUV420;
}

// The bytes as an image of the layout, rows bytesPerLine apart; no copy.
cv::Mat wrapBytes(const PictureLayout& layout, const unsigned char* bytes) {
  const int rows = isPlanar420(layout.fourcc) ? layout.size.height * 3 / 2 : layout.size.height;
  const int type = layout.fourcc == V4L2_PIX_FMT_YUYV ? CV_8UC2
                   : pixelBytes(layout.fourcc) == 3   ? CV_8UC3
                                                      : CV_8UC1;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): cv::Mat wraps, never writes here
  return {rows, layout.size.width, type, const_cast<unsigned char*>(bytes), layout.bytesPerLine};
}

}  // namespace

const std::vector<std::uint32_t>& readableFormats() { return kReadableFormats; }

bool isReadableLayout(const PictureLayout& layout) {
  if (std::find(kReadableFormats.begin(), kReadableFormats.end(), layout.fourcc) ==
          kReadableFormats.end() ||
      layout.size.width <= 0 || layout.size.height <= 0) {
    return false;
  }
  if (isJpeg(layout.fourcc)) {
    return true;
  }
  const std::size_t rowBytes = packedRowBytes(layout.fourcc, layout.size.width);
  // 4:2:0 frames come as one block: their chroma rows follow the luma rows at the same pitch
  // only when the rows have no padding (YU12), and always have even sizes.
  if (isPlanar420(layout.fourcc)) {
    return layout.size.width % 2 == 0 && layout.size.height % 2 == 0 &&
           (layout.fourcc == V4L2_PIX_FMT_NV12 ? layout.bytesPerLine >= rowBytes
                                               : layout.bytesPerLine == rowBytes);
  }
  return layout.bytesPerLine >= rowBytes &&
         (layout.fourcc != V4L2_PIX_FMT_YUYV || layout.size.width % 2 == 0);
}

std::size_t packedRowBytes(std::uint32_t fourcc, int width) {
  return isJpeg(fourcc) ? 0 : static_cast<std::size_t>(width) * pixelBytes(fourcc);
}

std::size_t wholeFrameBytes(const PictureLayout& layout) {
  if (isJpeg(layout.fourcc)) {
    return 0;
  }
  const std::size_t lumaBytes = layout.bytesPerLine * static_cast<std::size_t>(layout.size.height);
  return isPlanar420(layout.fourcc) ? lumaBytes * 3 / 2 : lumaBytes;
}

bool bufferToPicture(const PictureLayout& layout, const unsigned char* bytes, std::size_t bytesUsed,
                     cv::Mat& bgr) {
  if (isJpeg(layout.fourcc)) {
    return decodeJpegQuietly(bytes, bytesUsed, bgr);
  }
  if (bytesUsed < wholeFrameBytes(layout)) {
    return false;  // cut short, or empty: the rest of the buffer holds an older frame
  }
  const cv::Mat image = wrapBytes(layout, bytes);
  switch (layout.fourcc) {
    case V4L2_PIX_FMT_YUYV:
      cv::cvtColor(image, bgr, cv::COLOR_YUV2BGR_YUYV);
      break;
    case V4L2_PIX_FMT_NV12:
      cv::cvtColor(image, bgr, cv::COLOR_YUV2BGR_NV12);
      break;
    case V4L2_PIX_FMT_YUV420:
      cv::cvtColor(image, bgr, cv::COLOR_YUV2BGR_I420);
      break;
    case V4L2_PIX_FMT_RGB24:
      cv::cvtColor(image, bgr, cv::COLOR_RGB2BGR);
      break;
    case V4L2_PIX_FMT_BGR24:
      image.copyTo(bgr);
      break;
    default:
      cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
      break;
  }
  return true;
}
