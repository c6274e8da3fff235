#include "camera_picture.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <new>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "jpeg_picture.h"
#include "quarter_turn.h"
#include "rotate_image.h"

namespace {

const std::vector<std::uint32_t> kReadableFormats = {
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
      return cv::COLOR_BayerRG2RGB;
    case V4L2_PIX_FMT_SGBRG8:
      return cv::COLOR_BayerGR2RGB;
    case V4L2_PIX_FMT_SGRBG8:
      return cv::COLOR_BayerGB2RGB;
    default:
      return cv::COLOR_BayerBG2RGB;  // RGGB
  }
}

// The conversion to R,G,B of a format with a single plane but RGB24, whose bytes are copied.
int singlePlaneConversion(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
      return cv::COLOR_YUV2RGB_YUYV;
    case V4L2_PIX_FMT_UYVY:
      return cv::COLOR_YUV2RGB_UYVY;
    case V4L2_PIX_FMT_BGR24:
      return cv::COLOR_BGR2RGB;
    case V4L2_PIX_FMT_GREY:
      return cv::COLOR_GRAY2RGB;
    default:
      return bayerConversion(fourcc);
  }
}

// rows of width bytes, step apart from start on; no copy.
cv::Mat wrapPlane(const unsigned char* start, int rows, int width, int type, std::size_t step) {
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): cv::Mat wraps, never writes here
  return {rows, width, type, const_cast<unsigned char*>(start), step};
}

std::size_t offset(int count, std::size_t step) { return static_cast<std::size_t>(count) * step; }

// The pixels of part in the luma plane of a 4:2:0 frame, or in the one plane of any other.
cv::Mat firstPlane(const PictureLayout& layout, const unsigned char* bytes, const cv::Rect& part) {
  const std::size_t pixel = pixelBytes(layout.fourcc);
  return wrapPlane(bytes + offset(part.y, layout.bytesPerLine) + offset(part.x, pixel), part.height,
                   part.width, CV_MAKETYPE(CV_8U, channelsOf(layout.fourcc)), layout.bytesPerLine);
}

const unsigned char* afterFirstPlane(const PictureLayout& layout, const unsigned char* bytes) {
  return bytes + offset(layout.size.height, layout.bytesPerLine);
}

// NV12's chroma plane has the luma plane's pitch, a U V pair for each 2x2 pixels.
void nv12ToPicture(const PictureLayout& layout, const unsigned char* bytes, const cv::Rect& part,
                   cv::Mat& picture) {
  const unsigned char* chromaStart = afterFirstPlane(layout, bytes) +
                                     offset(part.y / 2, layout.bytesPerLine) +
                                     static_cast<std::size_t>(part.x);
  const cv::Mat chroma =
      wrapPlane(chromaStart, part.height / 2, part.width / 2, CV_8UC2, layout.bytesPerLine);
  cv::cvtColorTwoPlane(firstPlane(layout, bytes, part), chroma, picture, cv::COLOR_YUV2RGB_NV12);
}

// YU12's chroma planes have half the luma plane's pitch. OpenCV takes the three planes only
// as one block without padding: a part of the frame, or padded rows, are packed first.
void yu12ToPicture(const PictureLayout& layout, const unsigned char* bytes, const cv::Rect& part,
                   cv::Mat& picture) {
  if (part.size() == layout.size &&
      layout.bytesPerLine == packedRowBytes(layout.fourcc, layout.size.width)) {
    cv::cvtColor(wrapPlane(bytes, part.height * 3 / 2, part.width, CV_8UC1, layout.bytesPerLine),
                 picture, cv::COLOR_YUV2RGB_I420);
    return;
  }
  thread_local cv::Mat packed;
  packed.create(part.height * 3 / 2, part.width, CV_8UC1);
  firstPlane(layout, bytes, part).copyTo(packed.rowRange(0, part.height));
  const std::size_t chromaStep = layout.bytesPerLine / 2;
  const std::size_t chromaPlane = offset(layout.size.height / 2, chromaStep);
  const unsigned char* u = afterFirstPlane(layout, bytes) + offset(part.y / 2, chromaStep) +
                           static_cast<std::size_t>(part.x / 2);
  unsigned char* out = packed.ptr(part.height);
  const auto chromaWidth = static_cast<std::size_t>(part.width / 2);
  for (const unsigned char* plane : {u, u + chromaPlane}) {
    for (int row = 0; row < part.height / 2; ++row, out += chromaWidth) {
      std::copy_n(plane + offset(row, chromaStep), chromaWidth, out);
    }
  }
  cv::cvtColor(packed, picture, cv::COLOR_YUV2RGB_I420);
}

// The pixels of part of an uncompressed frame as a picture; a Bayer frame only whole.
void uncompressedToPicture(const PictureLayout& layout, const unsigned char* bytes,
                           const cv::Rect& part, cv::Mat& picture) {
  switch (layout.fourcc) {
    case V4L2_PIX_FMT_NV12:
      return nv12ToPicture(layout, bytes, part, picture);
    case V4L2_PIX_FMT_YUV420:
      return yu12ToPicture(layout, bytes, part, picture);
    case V4L2_PIX_FMT_RGB24:
      return firstPlane(layout, bytes, part).copyTo(picture);
    default:
      return cv::cvtColor(firstPlane(layout, bytes, part), picture,
                          singlePlaneConversion(layout.fourcc));
  }
}

cv::Rect wholeFrame(const PictureLayout& layout) { return {cv::Point(0, 0), layout.size}; }

// Whether each pixel of an uncompressed picture comes from its own bytes and those of the
// pixels it shares chroma with, so that a band converts as it does within the whole frame. A
// Bayer pixel is interpolated from its neighbours; a JPEG image has bands of its own
// (turnJpegBandByBand).
bool convertsBandByBand(std::uint32_t fourcc) { return !isJpeg(fourcc) && !isBayer(fourcc); }

// The whole rows of the frame that hold rows, widened to pairs of rows where two share chroma.
cv::Rect wholeRowsOf(const PictureLayout& layout, const cv::Rect& rows) {
  const bool rowPairs = isPlanar420(layout.fourcc);
  const int top = rowPairs ? rows.y & ~1 : rows.y;
  const int bottom = rowPairs ? (rows.br().y + 1) & ~1 : rows.br().y;
  return cv::Rect(0, top, layout.size.width, bottom - top) & wholeFrame(layout);
}

// Source rows converted at a time: an even number, few enough that a band converted is still
// in the cache when it is turned. Whole rows: converting only the columns the turn keeps
// costs more than it saves, the source read in short runs out of the cache.
constexpr int kBandRows = 64;

// Makes turned of size, black outside what turn covers. The black is written only where turned
// is made anew: the feed's frames keep their memory and nothing else writes into it, so the
// last turn's black is still there (a quarter of a 640x480 frame's stores saved).
void createTurned(cv::Mat& turned, cv::Size size, const WholePixelTurn& turn) {
  const bool kept = turned.size() == size && turned.type() == kPictureType;
  turned.create(size, kPictureType);
  if (!kept) {
    zeroOutside(turned, coveredArea(size, turn));
  }
}

// The frame turned, converted band by band into a small picture that the turn reads while it
// is cached: the frame the program owns is written once.
void turnBandByBand(const PictureLayout& layout, const unsigned char* bytes,
                    const WholePixelTurn& turn, cv::Mat& turned) {
  createTurned(turned, layout.size, turn);
  const cv::Rect covered = coveredArea(layout.size, turn);
  const cv::Rect kept = wholeRowsOf(layout, sourceOfArea(covered, turn));
  thread_local cv::Mat bands;
  bands.create(kBandRows, layout.size.width, kPictureType);
  for (int top = kept.y; top < kept.br().y; top += kBandRows) {
    const cv::Rect part(0, top, kept.width, std::min(kBandRows, kept.br().y - top));
    cv::Mat band = bands.rowRange(0, part.height);
    uncompressedToPicture(layout, bytes, part, band);
    moveWholePixelsInto(band, turned, turnOfPart(turn, part.tl()));
  }
}

// A JPEG image turned, decoded only where the turn looks (the middle three quarters of a
// 640x480 image's columns, 56 % of 1280x720's) and band by band into a small picture that the
// turn reads while it is cached: the frame the program owns is written once.
bool turnJpegBandByBand(const PictureLayout& layout, const unsigned char* bytes,
                        std::size_t bytesUsed, const WholePixelTurn& turn, cv::Mat& turned) {
  createTurned(turned, layout.size, turn);
  const cv::Rect kept = sourceOfArea(coveredArea(layout.size, turn), turn);
  return decodeJpegBandsQuietly(bytes, bytesUsed, layout.size, kept,
                                [&](const cv::Mat& band, cv::Point corner) {
                                  moveWholePixelsInto(band, turned, turnOfPart(turn, corner));
                                });
}

// A whole picture turned by moving its pixels into turned.
void turnWholePixels(const cv::Mat& picture, const WholePixelTurn& turn, cv::Mat& turned) {
  createTurned(turned, picture.size(), turn);
  moveWholePixelsInto(picture, turned, turn);
}

bool toPicture(const PictureLayout& layout, const unsigned char* bytes, std::size_t bytesUsed,
               cv::Mat& picture) {
  if (isJpeg(layout.fourcc)) {
    return decodeJpegQuietly(bytes, bytesUsed, layout.size, picture);
  }
  if (bytesUsed < wholeFrameBytes(layout)) {
    return false;  // cut short, or empty: the rest of the buffer holds an older frame
  }
  uncompressedToPicture(layout, bytes, wholeFrame(layout), picture);
  return true;
}

bool toTurnedPicture(const PictureLayout& layout, const unsigned char* bytes, std::size_t bytesUsed,
                     double angleDegrees, cv::Mat& turned) {
  const std::optional<WholePixelTurn> turn = wholePixelTurnOf(layout.size, angleDegrees);
  if (turn && isJpeg(layout.fourcc)) {
    return turnJpegBandByBand(layout, bytes, bytesUsed, *turn, turned);
  }
  if (turn && convertsBandByBand(layout.fourcc)) {
    if (bytesUsed < wholeFrameBytes(layout)) {
      return false;
    }
    turnBandByBand(layout, bytes, *turn, turned);
    return true;
  }
  thread_local cv::Mat picture;
  if (!toPicture(layout, bytes, bytesUsed, picture)) {
    return false;
  }
  if (turn) {
    turnWholePixels(picture, *turn, turned);
  } else {
    turned = rotatedImage(picture, angleDegrees);
  }
  return true;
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
                     cv::Mat& picture) {
  // Runs on the camera thread, where nothing may escape: a picture OpenCV cannot make, or
  // memory that runs out, is a frame skipped.
  try {
    return toPicture(layout, bytes, bytesUsed, picture);
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool bufferToTurnedPicture(const PictureLayout& layout, const unsigned char* bytes,
                           std::size_t bytesUsed, double angleDegrees, cv::Mat& turned) {
  try {
    return toTurnedPicture(layout, bytes, bytesUsed, angleDegrees, turned);
  } catch (const cv::Exception&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}
