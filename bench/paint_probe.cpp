// Preloaded into a program that shows the emulated camera's frames: logs the number of every
// frame Qt paints into a window, and when, to the file PAINT_PROBE_LOG ("paint NUMBER NOW_NS",
// CLOCK_MONOTONIC), then paints it as Qt would. OpenCV's Qt window paints the copy it made at
// cv::imshow, servo-cam's its own picture: both through the one QPainter::drawImage below.
#include <dlfcn.h>
#include <time.h>

#include <QImage>
#include <QPainter>
#include <QRectF>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <optional>

#include "frame_stamp.h"

// QPainter::drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags),
// which the inline overloads for QRect and QPoint call too.
#define PAINT_PROBE_DRAW_IMAGE \
  "_ZN8QPainter9drawImageERK6QRectFRK6QImageS2_6QFlagsIN2Qt19ImageConversionFlagEE"

namespace {

using DrawImage = void (*)(QPainter*, const QRectF&, const QImage&, const QRectF&,
                           Qt::ImageConversionFlags);

std::FILE* probeLog() {
  static std::FILE* log = [] {
    const char* path = std::getenv("PAINT_PROBE_LOG");
    return path ? std::fopen(path, "we") : nullptr;
  }();
  return log;
}

std::int64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The number of the turned frame image shows: 3- or 4-byte pixels, in any channel order.
std::optional<std::uint32_t> numberIn(const QImage& image) {
  int type = -1;
  if (image.format() == QImage::Format_RGB888) {
    type = CV_8UC3;
  } else if (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32) {
    type = CV_8UC4;
  }
  if (type < 0) {
    return std::nullopt;
  }
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): read only
  const cv::Mat pixels(image.height(), image.width(), type, const_cast<uchar*>(image.constBits()),
                       static_cast<std::size_t>(image.bytesPerLine()));
  return camera_stamp::readNumber(pixels, true);
}

}  // namespace

void drawnImage(QPainter* painter, const QRectF& target, const QImage& image, const QRectF& source,
                Qt::ImageConversionFlags flags) __asm__(PAINT_PROBE_DRAW_IMAGE);

// Takes the place of Qt's own under its mangled name, then calls it.
void drawnImage(QPainter* painter, const QRectF& target, const QImage& image, const QRectF& source,
                Qt::ImageConversionFlags flags) {
  static const auto draw = reinterpret_cast<DrawImage>(::dlsym(RTLD_NEXT, PAINT_PROBE_DRAW_IMAGE));
  if (std::FILE* log = probeLog()) {
    if (const auto number = numberIn(image)) {
      std::fprintf(log, "paint %u %lld\n", *number, static_cast<long long>(monotonicNow()));
      std::fflush(log);
    }
  }
  draw(painter, target, image, source, flags);
}
