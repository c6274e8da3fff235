#include "jpeg_picture.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <array>
#include <csetjmp>
#include <new>

#include "camera_picture.h"
#include "jpeg_image.h"

namespace {

// More than the 2 rows that libjpeg makes at once from 4:2:0 images.
constexpr JDIMENSION kRowsPerRead = 16;
// Rows decoded into a band before it is handed on: few enough that the band is still in the
// cache when it is turned.
constexpr int kBandRows = 64;
// libjpeg's own memory for an image of the stream's size: a progressive image keeps every
// coefficient (2 bytes for each of up to 3 samples a pixel), a baseline one a few rows.
constexpr std::size_t kDecoderBytesPerPixel = 8;
constexpr std::size_t kDecoderBaseBytes = std::size_t{4} << 20;

// libjpeg's error manager, made quiet: an error jumps back out of the decode, a warning about
// a damaged image marks it, one about bytes left over after the picture (padding some cameras
// add) is ignored.
struct QuietErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf escape{};
  bool damaged = false;
};

QuietErrors& errorsOf(j_common_ptr decoder) {
  // The manager is QuietErrors' first member.
  return *reinterpret_cast<QuietErrors*>(decoder->err);  // NOLINT: libjpeg's C layout
}

[[noreturn]] void leaveDecode(j_common_ptr decoder) { std::longjmp(errorsOf(decoder).escape, 1); }

void noteWarning(j_common_ptr decoder, int level) {
  if (level < 0 && decoder->err->msg_code != JWRN_EXTRANEOUS_DATA) {
    errorsOf(decoder).damaged = true;
  }
}

void sayNothing(j_common_ptr /*decoder*/) {}

bool declaresSize(const jpeg_decompress_struct& decoder, cv::Size size) {
  return static_cast<long long>(decoder.image_width) == size.width &&
         static_cast<long long>(decoder.image_height) == size.height;
}

std::size_t memoryBoundFor(cv::Size size) {
  return kDecoderBaseBytes + kDecoderBytesPerPixel * static_cast<std::size_t>(size.area());
}

// Reads the header and starts the decode of an image of size: false for one of another size,
// or with other than kPictureType's channels.
bool startDecode(jpeg_decompress_struct& decoder, const unsigned char* bytes, std::size_t count,
                 cv::Size size) {
  jpeg_mem_src(&decoder, bytes, static_cast<unsigned long>(count));
  // The header's size is the camera's word alone: an image of any other size than the
  // stream's is spoiled, and never gets the memory it asks for.
  if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK || !declaresSize(decoder, size)) {
    return false;
  }
  decoder.mem->max_memory_to_use = static_cast<long>(memoryBoundFor(size));
  decoder.out_color_space = JCS_EXT_RGB;  // kPictureType's bytes
  // The fast integer transform and plain chroma upsampling, as GStreamer's jpegdec decodes by
  // default: a third less work per image, a difference no one sees in a live picture. Plain
  // upsampling also makes a column range decode to the pixels of the whole image.
  decoder.dct_method = JDCT_IFAST;
  decoder.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&decoder);
  return decoder.output_components == CV_MAT_CN(kPictureType);
}

// Reads the image's next count rows into into's first rows: false once it shows damage.
bool readRows(jpeg_decompress_struct& decoder, const QuietErrors& errors, cv::Mat& into,
              int count) {
  // Several rows a call: one at a time, libjpeg upsamples two rows into a spare buffer and
  // copies each out, a third more work per image.
  std::array<JSAMPROW, kRowsPerRead> rows{};
  int done = 0;
  while (done < count && !errors.damaged) {
    const int asked = std::min(static_cast<int>(kRowsPerRead), count - done);
    for (int row = 0; row < asked; ++row) {
      rows.at(static_cast<std::size_t>(row)) = into.ptr(done + row);
    }
    const JDIMENSION read =
        jpeg_read_scanlines(&decoder, rows.data(), static_cast<JDIMENSION>(asked));
    if (read == 0) {
      return false;
    }
    done += static_cast<int>(read);
  }
  return !errors.damaged;
}

// The rows below the ones read skipped but for the last, which is decoded: a skip to the end
// reads none of their data, and damage in it would go unseen. False when the image shows
// damage.
bool passRowsBelow(jpeg_decompress_struct& decoder, const QuietErrors& errors, cv::Mat& row) {
  const JDIMENSION below = decoder.output_height - decoder.output_scanline;
  if (below > 1) {
    jpeg_skip_scanlines(&decoder, below - 1);
  }
  return below == 0 || readRows(decoder, errors, row, 1);
}

bool finishDecode(jpeg_decompress_struct& decoder, const QuietErrors& errors) {
  if (!errors.damaged) {
    jpeg_finish_decompress(&decoder);
  }
  return !errors.damaged;
}

// The decodes themselves, with nothing in them that a longjmp would skip the destructor of.
bool decodeWhole(jpeg_decompress_struct& decoder, QuietErrors& errors, const unsigned char* bytes,
                 std::size_t count, cv::Size size, cv::Mat& picture) {
  if (setjmp(errors.escape) != 0) {
    return false;
  }
  if (!startDecode(decoder, bytes, count, size)) {
    return false;
  }
  picture.create(static_cast<int>(decoder.output_height), static_cast<int>(decoder.output_width),
                 kPictureType);
  return readRows(decoder, errors, picture, picture.rows) && finishDecode(decoder, errors);
}

bool decodeBands(jpeg_decompress_struct& decoder, QuietErrors& errors, const unsigned char* bytes,
                 std::size_t count, cv::Size size, const cv::Rect& area,
                 const JpegBandTaker& takeBand) {
  if (setjmp(errors.escape) != 0) {
    return false;
  }
  if (!startDecode(decoder, bytes, count, size)) {
    return false;
  }
  // libjpeg starts the columns at the iMCU boundary at or left of area's.
  auto left = static_cast<JDIMENSION>(area.x);
  auto width = static_cast<JDIMENSION>(area.width);
  if (area.width < size.width) {
    jpeg_crop_scanline(&decoder, &left, &width);
  }
  if (area.y > 0) {
    jpeg_skip_scanlines(&decoder, static_cast<JDIMENSION>(area.y));
  }
  thread_local cv::Mat bands;
  bands.create(kBandRows, static_cast<int>(decoder.output_width), kPictureType);
  for (int top = area.y; top < area.br().y; top += kBandRows) {
    const int rows = std::min(kBandRows, area.br().y - top);
    if (!readRows(decoder, errors, bands, rows)) {
      return false;
    }
    takeBand(bands.rowRange(0, rows), cv::Point(static_cast<int>(left), top));
  }
  return passRowsBelow(decoder, errors, bands) && finishDecode(decoder, errors);
}

// The decoder made quiet, with the work given, and destroyed after it whatever happens in it.
template <typename Decode>
bool decodeQuietly(const unsigned char* bytes, std::size_t count, const Decode& decode) {
  if (!isWholeJpeg(bytes, count)) {
    return false;
  }
  QuietErrors errors;
  jpeg_decompress_struct decoder{};
  decoder.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = leaveDecode;
  errors.manager.emit_message = noteWarning;
  errors.manager.output_message = sayNothing;
  jpeg_create_decompress(&decoder);
  bool decoded = false;
  try {
    decoded = decode(decoder, errors);
  } catch (const cv::Exception&) {
    // a picture could not be made: the image is skipped, and the decoder still destroyed
  } catch (const std::bad_alloc&) {
  }
  jpeg_destroy_decompress(&decoder);
  return decoded;
}

}  // namespace

bool decodeJpegQuietly(const unsigned char* bytes, std::size_t count, cv::Size size,
                       cv::Mat& picture) {
  return decodeQuietly(bytes, count, [&](jpeg_decompress_struct& decoder, QuietErrors& errors) {
    return decodeWhole(decoder, errors, bytes, count, size, picture);
  });
}

bool decodeJpegBandsQuietly(const unsigned char* bytes, std::size_t count, cv::Size size,
                            const cv::Rect& area, const JpegBandTaker& takeBand) {
  return decodeQuietly(bytes, count, [&](jpeg_decompress_struct& decoder, QuietErrors& errors) {
    return decodeBands(decoder, errors, bytes, count, size, area, takeBand);
  });
}
