// Pictures as JPEG images through libjpeg itself, for the emulated camera and the decode's tests:
// OpenCV's encoder would map its image codecs, and all they bring, into the program under test,
// whose libraries the tests count, and has no choice of sampling.
#pragma once

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <functional>
#include <opencv2/core.hpp>
#include <vector>

// pixels, 8-bit rows of colours' channels, as a JPEG image at quality; adjust, where given,
// changes the encoder's settings after their defaults (the sampling, a progressive image).
inline std::vector<unsigned char> encodedJpeg(
    const cv::Mat& pixels, J_COLOR_SPACE colours, int quality,
    const std::function<void(jpeg_compress_struct&)>& adjust = {}) {
  jpeg_compress_struct encoder{};
  jpeg_error_mgr errors{};
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* bytes = nullptr;
  unsigned long count = 0;
  jpeg_mem_dest(&encoder, &bytes, &count);
  encoder.image_width = static_cast<JDIMENSION>(pixels.cols);
  encoder.image_height = static_cast<JDIMENSION>(pixels.rows);
  encoder.input_components = pixels.channels();
  encoder.in_color_space = colours;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, quality, TRUE);
  if (adjust) {
    adjust(encoder);
  }
  jpeg_start_compress(&encoder, TRUE);
  while (encoder.next_scanline < encoder.image_height) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): libjpeg only reads the row
    JSAMPROW row = const_cast<JSAMPROW>(pixels.ptr(static_cast<int>(encoder.next_scanline)));
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  std::vector<unsigned char> image(bytes, bytes + count);
  jpeg_destroy_compress(&encoder);
  std::free(bytes);  // NOLINT(cppcoreguidelines-no-malloc): libjpeg's memory
  return image;
}
