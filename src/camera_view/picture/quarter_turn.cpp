#include "quarter_turn.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

// SERVO_CAM_NO_SSSE3 compiles the SSSE3 kernel out, so that the tests can run
// the portable copy of 3-byte pixels, the one ARM boards take, on x86 too.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(SERVO_CAM_NO_SSSE3)
#define SERVO_CAM_SSSE3_TURN 1
#include <tmmintrin.h>
#endif

// NEON is part of every aarch64 processor, so its kernel needs no check at run
// time; SERVO_CAM_NO_NEON compiles it out as SERVO_CAM_NO_SSSE3 does the other.
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(SERVO_CAM_NO_NEON)
#define SERVO_CAM_NEON_TURN 1
#include <arm_neon.h>
#endif

#if defined(_MSC_VER)
#define SERVO_CAM_NOINLINE __declspec(noinline)
#else
#define SERVO_CAM_NOINLINE __attribute__((noinline))
#endif

namespace {

cv::Point turned(const WholePixelTurn& turn, cv::Point source) {
  return {turn.cosine * source.x + turn.sine * source.y + turn.shift.x,
          -turn.sine * source.x + turn.cosine * source.y + turn.shift.y};
}

cv::Point unturned(const WholePixelTurn& turn, cv::Point target) {
  const cv::Point fromShift = target - turn.shift;
  return {turn.cosine * fromShift.x - turn.sine * fromShift.y,
          turn.sine * fromShift.x + turn.cosine * fromShift.y};
}

// The rectangle with these two pixels as opposite corners, both included.
cv::Rect spanning(cv::Point a, cv::Point b) {
  const cv::Point topLeft(std::min(a.x, b.x), std::min(a.y, b.y));
  const cv::Point bottomRight(std::max(a.x, b.x), std::max(a.y, b.y));
  return {topLeft, bottomRight + cv::Point(1, 1)};
}

cv::Point lastPixel(cv::Size size) { return {size.width - 1, size.height - 1}; }

// Target rows moved together: in a quarter turn, their pixels in one target
// column are neighbours in one source row, so one pass down the source
// serves all of them.
constexpr int kRowsTogether = 4;
// Columns of target a band of rows covers before the next band: few enough
// that the source lines one band touches are still cached for the next.
constexpr int kTileWidth = 64;

// Where in the source each covered target pixel comes from: source pixel of
// target (x, y) = origin + x * xStep + y * yStep, in bytes.
struct SourceWalk {
  const uchar* origin;
  ptrdiff_t xStep;
  ptrdiff_t yStep;
};

SourceWalk walkFor(const cv::Mat& source, const WholePixelTurn& turn) {
  // One target pixel to the right is (cosine, sine) in the source, one down
  // is (-sine, cosine).
  const auto pixelBytes = static_cast<ptrdiff_t>(source.elemSize());
  const auto rowBytes = static_cast<ptrdiff_t>(source.step);
  const cv::Point origin = unturned(turn, {0, 0});
  return {source.data + origin.y * rowBytes + origin.x * pixelBytes,
          turn.cosine * pixelBytes + turn.sine * rowBytes,
          -turn.sine * pixelBytes + turn.cosine * rowBytes};
}

constexpr size_t wordBytesFor(size_t pixelBytes) {
  size_t wordBytes = 1;
  while (wordBytes < pixelBytes) {
    wordBytes *= 2;
  }
  return wordBytes;
}

template <size_t PixelBytes>
void copyPixel(const uchar* in, uchar* out) {
  std::memcpy(out, in, PixelBytes);
}

// One load and one store even for 3- or 6-byte pixels. The bytes past
// the pixel are written over the next pixel of the row, so the caller writes
// that one afterwards, and reads them only where the source buffer has them.
template <size_t PixelBytes>
void copyPixelAsWord(const uchar* in, uchar* out) {
  constexpr size_t kWordBytes = wordBytesFor(PixelBytes);
  uchar word[kWordBytes];
  std::memcpy(word, in, kWordBytes);
  std::memcpy(out, word, kWordBytes);
}

using PixelCopy = void (*)(const uchar* in, uchar* out);

// One pixel for each row of a band, in one column of the target.
template <PixelCopy copy>
void copyBandColumn(const uchar* in, ptrdiff_t down, uchar* out, ptrdiff_t targetRowBytes) {
  static_assert(kRowsTogether == 4, "spelled out for the compiler, one line a row");
  copy(in, out);
  copy(in + down, out + targetRowBytes);
  copy(in + 2 * down, out + 2 * targetRowBytes);
  copy(in + 3 * down, out + 3 * targetRowBytes);
}

// Copies count pixels into out, the i-th from in + i * inStep.
template <size_t PixelBytes>
void copyRow(const uchar* in, ptrdiff_t inStep, uchar* out, int count) {
  for (int i = 0; i < count; ++i) {
    copyPixel<PixelBytes>(in + i * inStep, out + i * PixelBytes);
  }
}

// One band of kRowsTogether rows, width pixels wide. Kept out of line so the
// loop has the registers to itself instead of reloading its steps.
template <size_t PixelBytes>
SERVO_CAM_NOINLINE void copyBand(const uchar* in, ptrdiff_t across, ptrdiff_t down, uchar* out,
                                 ptrdiff_t targetRowBytes, int width, const uchar* sourceEnd) {
  // Source bytes a column of the band reads from its first row's pixel on.
  const ptrdiff_t columnReach =
      std::max<ptrdiff_t>(0, (kRowsTogether - 1) * down) + wordBytesFor(PixelBytes);
  for (int x = 0; x + 1 < width; ++x, in += across, out += PixelBytes) {
    if (sourceEnd - in >= columnReach) {
      copyBandColumn<copyPixelAsWord<PixelBytes>>(in, down, out, targetRowBytes);
    } else {
      copyBandColumn<copyPixel<PixelBytes>>(in, down, out, targetRowBytes);
    }
  }
  // The last column exactly, so no byte lands past the band.
  copyBandColumn<copyPixel<PixelBytes>>(in, down, out, targetRowBytes);
}

using BandCopy = void (*)(const uchar* in, ptrdiff_t across, ptrdiff_t down, uchar* out,
                          ptrdiff_t targetRowBytes, int width, const uchar* sourceEnd);

#if defined(SERVO_CAM_SSSE3_TURN)
// A band of 3-byte pixels whose rows run along source lines (down is one
// pixel either way: a 90 or 270 degree turn), 4x4 pixels at a time. Each of
// the 4 source lines of a block gives the 4 pixels of one target column in
// one 16-byte load; a shuffle widens them to 32-bit lanes in target row
// order (the unpacks move lanes of 1, 2, 4 or 8 bytes, never 3); a 4x4
// transpose of the lanes makes target rows of them, and a second shuffle
// packs each row back to 12 bytes. Only bytes move, so the result is the
// one copying pixel by pixel gives, and so the warp's. Per 16 pixels that is
// 4 loads and 4 stores instead of 16 of each. A load takes 4 bytes past
// the block and a store writes 4 past it, so a block whose loads would pass
// sourceEnd is left to copyBand, and a block with fewer than 16 bytes of
// band from its start on stores exactly 12 bytes a row. Selected at run
// time, so the build needs no flags beyond the baseline.
__attribute__((target("ssse3"))) inline __m128i widenedLine(const uchar* line, __m128i widen) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line)), widen);
}

// The 12 bytes of a row of 4 pixels, and with spill 4 bytes after them.
__attribute__((target("ssse3"))) inline void storeRow(uchar* row, __m128i pixels, bool spill) {
  if (spill) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), pixels);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(row), pixels);
  const int last4 = _mm_cvtsi128_si32(_mm_srli_si128(pixels, 8));
  std::memcpy(row + 8, &last4, sizeof last4);
}

__attribute__((target("ssse3"))) SERVO_CAM_NOINLINE void copyBand3Ssse3(
    const uchar* in, ptrdiff_t across, ptrdiff_t down, uchar* out, ptrdiff_t targetRowBytes,
    int width, const uchar* sourceEnd) {
  constexpr int kBlock = kRowsTogether;
  static_assert(kBlock == 4, "4 pixels of 3 bytes to a 16-byte load");
  constexpr ptrdiff_t kLoadBytes = 16;
  constexpr int kStoreBytes = 16;
  constexpr ptrdiff_t kBlockRowBytes = ptrdiff_t{kBlock} * 3;
  // down > 0: the block's pixels lie in a source line in target row order;
  // down < 0: in reverse order, starting 3 pixels before in.
  const __m128i widen = down > 0
                            ? _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1)
                            : _mm_setr_epi8(9, 10, 11, -1, 6, 7, 8, -1, 3, 4, 5, -1, 0, 1, 2, -1);
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  const ptrdiff_t lineStart = down > 0 ? 0 : (kBlock - 1) * down;
  // From the first line's start to the end of the highest load.
  const ptrdiff_t loadReach = std::max<ptrdiff_t>(0, (kBlock - 1) * across) + kLoadBytes;
  int x = 0;
  for (; x + kBlock <= width; x += kBlock, in += kBlock * across, out += kBlockRowBytes) {
    const uchar* line = in + lineStart;
    if (sourceEnd - line < loadReach) {
      break;
    }
    // Lane j of ci: the pixel of target (x + i, j).
    const __m128i c0 = widenedLine(line, widen);
    const __m128i c1 = widenedLine(line + across, widen);
    const __m128i c2 = widenedLine(line + 2 * across, widen);
    const __m128i c3 = widenedLine(line + 3 * across, widen);
    const __m128i low01 = _mm_unpacklo_epi32(c0, c1);
    const __m128i low23 = _mm_unpacklo_epi32(c2, c3);
    const __m128i high01 = _mm_unpackhi_epi32(c0, c1);
    const __m128i high23 = _mm_unpackhi_epi32(c2, c3);
    // The 4 bytes past the block are in the band, written again later, as
    // long as the band has 16 bytes from the block's start on.
    const bool spill = (width - x) * 3 >= kStoreBytes;
    storeRow(out, _mm_shuffle_epi8(_mm_unpacklo_epi64(low01, low23), pack), spill);
    storeRow(out + targetRowBytes, _mm_shuffle_epi8(_mm_unpackhi_epi64(low01, low23), pack), spill);
    storeRow(out + 2 * targetRowBytes, _mm_shuffle_epi8(_mm_unpacklo_epi64(high01, high23), pack),
             spill);
    storeRow(out + 3 * targetRowBytes, _mm_shuffle_epi8(_mm_unpackhi_epi64(high01, high23), pack),
             spill);
  }
  if (x < width) {
    copyBand<3>(in, across, down, out, targetRowBytes, width - x, sourceEnd);
  }
}
#endif

#if defined(SERVO_CAM_NEON_TURN)
// The SSSE3 kernel's 4x4 blocks on aarch64, step for step: a table lookup
// widens each source line's 4 pixels to 32-bit lanes in target row order, a
// transpose of the lanes (zips of 32 and then 64 bits) makes target rows of
// them, and a second lookup packs each row back to 12 bytes. Only bytes move,
// so the result is the one copying pixel by pixel gives. Single-register
// lookups on purpose: GCC copies the registers of a 2- or 4-register table
// into fresh ones for every lookup, which costs more than the transpose. The
// loads and stores reach 4 bytes past the block, guarded as the SSSE3 ones.
using ByteIndex = std::array<uint8_t, 16>;

constexpr uint8_t kZeroByte = 0xff;  // past the table: the lookup gives 0
constexpr ByteIndex kWidenForward{0, 1, 2, kZeroByte, 3, 4,  5,  kZeroByte,
                                  6, 7, 8, kZeroByte, 9, 10, 11, kZeroByte};
constexpr ByteIndex kWidenReversed{9, 10, 11, kZeroByte, 6, 7, 8, kZeroByte,
                                   3, 4,  5,  kZeroByte, 0, 1, 2, kZeroByte};
constexpr ByteIndex kPack{0,  1,  2,  4,  5,         6,         8,         9,
                          10, 12, 13, 14, kZeroByte, kZeroByte, kZeroByte, kZeroByte};

inline uint8x16_t widenedLineNeon(const uchar* line, uint8x16_t widen) {
  return vqtbl1q_u8(vld1q_u8(line), widen);
}

inline uint8x16_t bytesOf(uint64x2_t lanes) { return vreinterpretq_u8_u64(lanes); }

// The 12 bytes of a row of 4 pixels, and with spill the 4 after them.
inline void storeRowNeon(uchar* row, uint8x16_t pixels, bool spill) {
  if (spill) {
    vst1q_u8(row, pixels);
    return;
  }
  vst1_u8(row, vget_low_u8(pixels));
  const uint32_t last4 = vgetq_lane_u32(vreinterpretq_u32_u8(pixels), 2);
  std::memcpy(row + 8, &last4, sizeof last4);
}

SERVO_CAM_NOINLINE void copyBand3Neon(const uchar* in, ptrdiff_t across, ptrdiff_t down, uchar* out,
                                      ptrdiff_t targetRowBytes, int width, const uchar* sourceEnd) {
  constexpr int kBlock = kRowsTogether;
  static_assert(kBlock == 4, "4 pixels of 3 bytes to a 16-byte load");
  constexpr ptrdiff_t kLoadBytes = 16;
  constexpr int kStoreBytes = 16;
  constexpr ptrdiff_t kBlockRowBytes = ptrdiff_t{kBlock} * 3;
  const uint8x16_t widen = vld1q_u8(down > 0 ? kWidenForward.data() : kWidenReversed.data());
  const uint8x16_t pack = vld1q_u8(kPack.data());
  const ptrdiff_t lineStart = down > 0 ? 0 : (kBlock - 1) * down;
  const ptrdiff_t loadReach = std::max<ptrdiff_t>(0, (kBlock - 1) * across) + kLoadBytes;
  int x = 0;
  for (; x + kBlock <= width; x += kBlock, in += kBlock * across, out += kBlockRowBytes) {
    const uchar* line = in + lineStart;
    if (sourceEnd - line < loadReach) {
      break;
    }
    // Lane j of ci: the pixel of target (x + i, j).
    const uint32x4_t c0 = vreinterpretq_u32_u8(widenedLineNeon(line, widen));
    const uint32x4_t c1 = vreinterpretq_u32_u8(widenedLineNeon(line + across, widen));
    const uint32x4_t c2 = vreinterpretq_u32_u8(widenedLineNeon(line + 2 * across, widen));
    const uint32x4_t c3 = vreinterpretq_u32_u8(widenedLineNeon(line + 3 * across, widen));
    const uint64x2_t low01 = vreinterpretq_u64_u32(vzip1q_u32(c0, c1));
    const uint64x2_t low23 = vreinterpretq_u64_u32(vzip1q_u32(c2, c3));
    const uint64x2_t high01 = vreinterpretq_u64_u32(vzip2q_u32(c0, c1));
    const uint64x2_t high23 = vreinterpretq_u64_u32(vzip2q_u32(c2, c3));
    const bool spill = (width - x) * 3 >= kStoreBytes;
    storeRowNeon(out, vqtbl1q_u8(bytesOf(vzip1q_u64(low01, low23)), pack), spill);
    storeRowNeon(out + targetRowBytes, vqtbl1q_u8(bytesOf(vzip2q_u64(low01, low23)), pack), spill);
    storeRowNeon(out + 2 * targetRowBytes, vqtbl1q_u8(bytesOf(vzip1q_u64(high01, high23)), pack),
                 spill);
    storeRowNeon(out + 3 * targetRowBytes, vqtbl1q_u8(bytesOf(vzip2q_u64(high01, high23)), pack),
                 spill);
  }
  if (x < width) {
    copyBand<3>(in, across, down, out, targetRowBytes, width - x, sourceEnd);
  }
}
#endif

// The band copy for 3-byte pixels: the shuffling one where it applies and
// the processor has it, else the plain one.
BandCopy bandCopy3(ptrdiff_t down) {
#if defined(SERVO_CAM_SSSE3_TURN)
  static const bool hasSsse3 = __builtin_cpu_supports("ssse3") != 0;
  if (hasSsse3 && (down == 3 || down == -3)) {
    return copyBand3Ssse3;
  }
#endif
#if defined(SERVO_CAM_NEON_TURN)
  if (down == 3 || down == -3) {
    return copyBand3Neon;
  }
#endif
  static_cast<void>(down);
  return copyBand<3>;
}

template <size_t PixelBytes>
void moveTiles(const SourceWalk& walk, const uchar* sourceEnd, cv::Mat& target,
               BandCopy copyBandOf = copyBand<PixelBytes>) {
  const auto targetRowBytes = static_cast<ptrdiff_t>(target.step);
  for (int tileLeft = 0; tileLeft < target.cols; tileLeft += kTileWidth) {
    const int width = std::min(kTileWidth, target.cols - tileLeft);
    const uchar* tileOrigin = walk.origin + tileLeft * walk.xStep;
    int y = 0;
    for (; y + kRowsTogether <= target.rows; y += kRowsTogether) {
      copyBandOf(tileOrigin + y * walk.yStep, walk.xStep, walk.yStep,
                 target.ptr(y) + tileLeft * PixelBytes, targetRowBytes, width, sourceEnd);
    }
    for (; y < target.rows; ++y) {
      copyRow<PixelBytes>(tileOrigin + y * walk.yStep, walk.xStep,
                          target.ptr(y) + tileLeft * PixelBytes, width);
    }
  }
}

// For pixel sizes without a copy of their own: row by row.
void moveRowsOfSize(const SourceWalk& walk, cv::Mat& target) {
  const size_t pixelBytes = target.elemSize();
  for (int y = 0; y < target.rows; ++y) {
    const uchar* in = walk.origin + y * walk.yStep;
    uchar* out = target.ptr(y);
    for (int x = 0; x < target.cols; ++x) {
      std::memcpy(out + x * pixelBytes, in + x * walk.xStep, pixelBytes);
    }
  }
}

// target is the covered area; the source pixel for its top-left corner is
// where walk starts.
void copyTurned(const SourceWalk& walk, const uchar* sourceEnd, cv::Mat& target) {
  switch (target.elemSize()) {
    case 1:
      return moveTiles<1>(walk, sourceEnd, target);
    case 2:
      return moveTiles<2>(walk, sourceEnd, target);
    case 3:
      return moveTiles<3>(walk, sourceEnd, target, bandCopy3(walk.yStep));
    case 4:
      return moveTiles<4>(walk, sourceEnd, target);
    case 6:
      return moveTiles<6>(walk, sourceEnd, target);
    case 8:
      return moveTiles<8>(walk, sourceEnd, target);
    default:
      return moveRowsOfSize(walk, target);
  }
}

}  // namespace

void moveWholePixels(const cv::Mat& source, cv::Mat& target, const WholePixelTurn& turn) {
  moveWholePixelsInto(source, target, turn);
  zeroOutside(target, coveredArea(source.size(), turn));
}

void zeroOutside(cv::Mat& image, const cv::Rect& area) {
  const cv::Rect above(0, 0, image.cols, area.y);
  const cv::Rect below(0, area.br().y, image.cols, image.rows - area.br().y);
  const cv::Rect left(0, area.y, area.x, area.height);
  const cv::Rect right(area.br().x, area.y, image.cols - area.br().x, area.height);
  for (const cv::Rect& band : {above, below, left, right}) {
    image(band).setTo(cv::Scalar::all(0));
  }
}

cv::Rect coveredArea(cv::Size size, const WholePixelTurn& turn) {
  return spanning(turned(turn, {0, 0}), turned(turn, lastPixel(size))) &
         cv::Rect(cv::Point(0, 0), size);
}

cv::Rect sourceOfArea(const cv::Rect& area, const WholePixelTurn& turn) {
  if (area.empty()) {
    return {};
  }
  return spanning(unturned(turn, area.tl()), unturned(turn, area.br() - cv::Point(1, 1)));
}

WholePixelTurn turnOfPart(const WholePixelTurn& turn, cv::Point corner) {
  return {turn.cosine, turn.sine, turned(turn, corner)};
}

void moveWholePixelsInto(const cv::Mat& source, cv::Mat& target, const WholePixelTurn& turn) {
  const cv::Rect covered = spanning(turned(turn, {0, 0}), turned(turn, lastPixel(source.size()))) &
                           cv::Rect(cv::Point(0, 0), target.size());
  if (covered.empty()) {
    return;
  }
  const WholePixelTurn fromCoveredCorner{turn.cosine, turn.sine, turn.shift - covered.tl()};
  cv::Mat coveredTarget = target(covered);
  copyTurned(walkFor(source, fromCoveredCorner), source.dataend, coveredTarget);
}
