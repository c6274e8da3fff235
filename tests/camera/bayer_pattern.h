// Which colour an 8-bit Bayer format puts where, as its fourcc's name says: shared by the
// emulated camera, which makes the mosaic, and the tests that check its conversion.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

// The colours of the first two rows' first two pixels ("BGGR", ...); nothing for other formats.
inline const char* bayerPattern(std::uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_SBGGR8:
      return "BGGR";
    case V4L2_PIX_FMT_SGBRG8:
      return "GBRG";
    case V4L2_PIX_FMT_SGRBG8:
      return "GRBG";
    case V4L2_PIX_FMT_SRGGB8:
      return "RGGB";
    default:
      return nullptr;
  }
}
