#include "camera_picture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <new>
#include <opencv2/imgproc.hpp>

#include "jpeg_picture.h"

namespace {

const std::vector<std::uint32_t> kTakenFormats = {
    V4L2_PIX_FMT_YUYV,   V4L2_PIX_FMT_MJPEG,  V4L2_PIX_FMT_JPEG,   V4L2_PIX_FMT_NV12,
    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_UYVY,   V4L2_PIX_FMT_RGB24,  V4L2_PIX_FMT_BGR24,
    V4L2_PIX_FMT_SBGGR8, V4L2_PIX_FMT_SGBRG8, V4L2_PIX_FMT_SGRBG8, V4L2_PIX_FMT_SRGGB8,
    V4L2_PIX_FMT_GREY,
};

bool isJpeg(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG;
}

bool isPacked422(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_YUYV || fourcc == V4L2_PIX_FMT_UYVY;
}

bool isPlanar420(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_YUV420;
}

bool isBayer(std::uint32_t fourcc) {
  return fourcc == V4L2_PIX_FMT_SBGGR8 || fourcc == V4L2_PIX_FMT_SGBRG8 ||
         fourcc == V4L2_PIX_FMT_SGRBG8 || fourcc == V4L2_PIX_FMT_SRGGB8;
}

// Bytes per pixel of the first plane.
std::size_t pixelBytes(std::uint32_t fourcc) {
  if (isPacked422(fourcc)) {
    return 2;
  }
  if (fourcc == V4L2_PIX_FMT_RGB24 || fourcc == V4L2_PIX_FMT_BGR24) {
    return 3;
  }
  return 1;  // the luma plane of NV12 and YU12, Bayer and GREY
}

int channelsOf(std::uint32_t fourcc) { return static_cast<int>(pixelBytes(fourcc)); }

// V4L2 names a Bayer pattern by its first two rows' first two pixels, OpenCV by the second
// row's second and third: V4L2's BGGR is OpenCV's RG.
int bayerConversion(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_SBGGR8:
      return cv::COLOR_BayerRG2BGR;
    case V4L2_PIX_FMT_SGBRG8:
      return cv::COLOR_BayerGR2BGR;
    case V4L2_PIX_FMT_SGRBG8:
      return cv::COLOR_BayerGB2BGR;
    default:
      return cv::COLOR_BayerBG2BGR;  // RGGB
  }
}

// The conversion to BGR of a format with a single plane.
int singlePlaneConversion(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return cv::COLOR_YUV2BGR_YUYV;
    case V4L2_PIX_FMT_UYVY:
      return cv::COLOR_YUV2BGR_UYVY;
    case V4L2_PIX_FMT_RGB24:
      return cv::COLOR_RGB2BGR;
    case V4L2_PIX_FMT_GREY:
      return cv::COLOR_GRAY2BGR;
    default:
      return bayerConversion(fourcc);
  }
}

// rows of width bytes, step apart from start on; no copy.
cv::Mat wrapPlane(const unsigned char* start, int rows, int width, int type, std::size_t step) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): cv::Mat wraps, never writes here
  return {rows, width, type, const_cast<unsigned char*>(start), step};
}

// The luma plane of a 4:2:0 frame, or the one plane of any other.
cv::Mat firstPlane(const PictureLayout& layout, const unsigned char* bytes) {
  return wrapPlane(bytes, layout.size.height, layout.size.width,
                   CV_MAKETYPE(CV_8U, channelsOf(layout.fourcc)), layout.bytesPerLine);
}

const unsigned char* afterFirstPlane(const PictureLayout& layout, const unsigned char* bytes) {
  return bytes + layout.bytesPerLine * static_cast<std::size_t>(layout.size.height);
}

// NV12's chroma plane has the luma plane's pitch.
void nv12ToPicture(const PictureLayout& layout, const unsigned char* bytes, cv::Mat& bgr) {
  const cv::Mat chroma = wrapPlane(afterFirstPlane(layout, bytes), layout.size.height / 2,
                                   layout.size.width / 2, CV_8UC2, layout.bytesPerLine);
  cv::cvtColorTwoPlane(firstPlane(layout, bytes), chroma, bgr, cv::COLOR_YUV2BGR_NV12);
}

// YU12's chroma planes have half the luma plane's pitch. OpenCV takes the three planes only
// as one block without padding: padded rows are packed first.
void yu12ToPicture(const PictureLayout& layout, const unsigned char* bytes, cv::Mat& bgr) {
  const cv::Size size = layout.size;
  if (layout.bytesPerLine == packedRowBytes(layout.fourcc, size.width)) {
    cv::cvtColor(wrapPlane(bytes, size.height * 3 / 2, size.width, CV_8UC1, layout.bytesPerLine),
                 bgr, cv::COLOR_YUV2BGR_I420);
    return;
  }
  thread_local cv::Mat packed;
  packed.create(size.height * 3 / 2, size.width, CV_8UC1);
  firstPlane(layout, bytes).copyTo(packed.rowRange(0, size.height));
  const std::size_t chromaStep = layout.bytesPerLine / 2;
  const int chromaRows = size.height / 2;
  const unsigned char* u = afterFirstPlane(layout, bytes);
  const unsigned char* v = u + chromaStep * static_cast<std::size_t>(chromaRows);
  unsigned char* out = packed.ptr(size.height);
  const auto chromaWidth = static_cast<std::size_t>(size.width / 2);
  for (const unsigned char* plane : {u, v}) {
    for (int row = 0; row < chromaRows; ++row, out += chromaWidth) {
      std::copy_n(plane + chromaStep * static_cast<std::size_t>(row), chromaWidth, out);
    }
  }
  cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_I420);
}

void uncompressedToPicture(const PictureLayout& layout, const unsigned char* bytes, cv::Mat& bgr) {
  switch (layout.fourcc) {
    case V4L2_PIX_FMT_NV12:
      return nv12ToPicture(layout, bytes, bgr);
    case V4L2_PIX_FMT_YUV420:
      return yu12ToPicture(layout, bytes, bgr);
    case V4L2_PIX_FMT_BGR24:
      return firstPlane(layout, bytes).copyTo(bgr);
    default:
      return cv::cvtColor(firstPlane(layout, bytes), bgr, singlePlaneConversion(layout.fourcc));
  }
}

bool toPicture(const PictureLayout& layout, const unsigned char* bytes, std::size_t bytesUsed,
               cv::Mat& bgr) {
  if (isJpeg(layout.fourcc)) {
    return decodeJpegQuietly(bytes, bytesUsed, layout.size, bgr);
  }
  if (bytesUsed < wholeFrameBytes(layout)) {
    return false;  // cut short, or empty: the rest of the buffer holds an older frame
  }
  uncompressedToPicture(layout, bytes, bgr);
  return true;
}

}  // namespace

const std::vector<std::uint32_t>& takenFormats() { return kTakenFormats; }

bool isTakenLayout(const PictureLayout& layout) {
  if (std::find(kTakenFormats.begin(), kTakenFormats.end(), layout.fourcc) == kTakenFormats.end() ||
      layout.size.width <= 0 || layout.size.height <= 0) {
    return false;
  }
  if (isJpeg(layout.fourcc)) {
    return true;
  }
  const bool rowsHoldTheirPixels =
      layout.bytesPerLine >= packedRowBytes(layout.fourcc, layout.size.width);
  if (isPlanar420(layout.fourcc)) {
    // YU12's chroma rows are half the luma pitch: an odd pitch has no such half.
    return rowsHoldTheirPixels && layout.size.width % 2 == 0 && layout.size.height % 2 == 0 &&
           (layout.fourcc == V4L2_PIX_FMT_NV12 || layout.bytesPerLine % 2 == 0);
  }
  if (isBayer(layout.fourcc)) {
    return rowsHoldTheirPixels && layout.size.width >= 2 && layout.size.height >= 2;
  }
  return rowsHoldTheirPixels && (!isPacked422(layout.fourcc) || layout.size.width % 2 == 0);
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
  // Runs on the camera thread, where nothing may escape: a picture OpenCV cannot make, or
  // memory that runs out, is a frame skipped.
  try {
    return toPicture(layout, bytes, bytesUsed, bgr);
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
