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

// The decode itself, with nothing in it that a longjmp would skip the destructor of.
bool decodeInto(jpeg_decompress_struct& decoder, QuietErrors& errors, const unsigned char* bytes,
                std::size_t count, cv::Size size, cv::Mat& picture) {
  if (setjmp(errors.escape) != 0) {
    return false;
  }
  jpeg_mem_src(&decoder, bytes, static_cast<unsigned long>(count));
  // The header's size is the camera's word alone: an image of any other size than the
  // stream's is spoiled, and never gets the memory it asks for.
  if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK || !declaresSize(decoder, size)) {
    return false;
  }
  decoder.mem->max_memory_to_use = static_cast<long>(memoryBoundFor(size));
  decoder.out_color_space = JCS_EXT_RGB;  // kPictureType's bytes
  // The fast integer transform and plain chroma upsampling, as GStreamer's jpegdec decodes by
  // default: a third less work per image, a difference no one sees in a live picture.
  decoder.dct_method = JDCT_IFAST;
  decoder.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&decoder);
  if (decoder.output_components != CV_MAT_CN(kPictureType)) {
    return false;
  }
  picture.create(static_cast<int>(decoder.output_height), static_cast<int>(decoder.output_width),
                 kPictureType);
  // Several rows a call: one at a time, libjpeg upsamples two rows into a spare buffer and
  // copies each out, a third more work per image.
  std::array<JSAMPROW, kRowsPerRead> rows{};
  while (decoder.output_scanline < decoder.output_height && !errors.damaged) {
    const JDIMENSION first = decoder.output_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(kRowsPerRead, decoder.output_height - first);
    for (JDIMENSION row = 0; row < count; ++row) {
      rows[row] = picture.ptr(static_cast<int>(first + row));
    }
    jpeg_read_scanlines(&decoder, rows.data(), count);
  }
  if (!errors.damaged) {
    jpeg_finish_decompress(&decoder);
  }
  return !errors.damaged;
}

}  // namespace

bool decodeJpegQuietly(const unsigned char* bytes, std::size_t count, cv::Size size,
                       cv::Mat& picture) {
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
    decoded = decodeInto(decoder, errors, bytes, count, size, picture);
  } catch (const cv::Exception&) {
    // picture could not be made: the image is skipped, and the decoder still destroyed
  } catch (const std::bad_alloc&) {
  }
  jpeg_destroy_decompress(&decoder);
  return decoded;
}
