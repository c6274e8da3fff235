// The pure pieces of showing a camera's picture: a driver's buffer in each pixel format, its
// rows packed or padded, turned into a picture of R, G, B or refused when it holds no whole
// picture, JPEG images decoded without a word on stderr and only at the stream's size, and the
// size a picture too large for the screen is shown at.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bayer_pattern.h"
#include "camera_picture.h"
#include "jpeg_encoding.h"
#include "jpeg_picture.h"
#include "picture_fit.h"
#include "quarter_turn.h"
#include "rotate_image.h"

namespace {

const cv::Size kFrame(64, 48);
// What a driver leaves in the padding at the end of each row: never part of the picture.
constexpr unsigned char kPaddingByte = 0xAB;

// Four patches, one to each quarter, split at even coordinates so that no chroma sample
// spans two; none so saturated that YUV's rounding clips it. R, G, B, as the pictures are.
const std::array<cv::Vec3b, 4> kPatchColours = {
    cv::Vec3b(220, 60, 30),    // red, top left
    cv::Vec3b(60, 200, 40),    // green, top right
    cv::Vec3b(40, 70, 210),    // blue, bottom left
    cv::Vec3b(128, 128, 128),  // grey, bottom right
};

cv::Point patchSplit(cv::Size size) { return {size.width / 2 & ~1, size.height / 2 & ~1}; }

cv::Rect patchArea(cv::Size size, int patch) {
  const cv::Point split = patchSplit(size);
  const int left = patch % 2 == 0 ? 0 : split.x;
  const int top = patch < 2 ? 0 : split.y;
  const int right = patch % 2 == 0 ? split.x : size.width;
  const int bottom = patch < 2 ? split.y : size.height;
  return {left, top, right - left, bottom - top};
}

cv::Vec3b colourAt(cv::Size size, int x, int y) {
  const cv::Point split = patchSplit(size);
  return kPatchColours.at((x < split.x ? 0 : 1) + (y < split.y ? 0 : 2));
}

// BT.601 with the video range, as cameras send YUV: Y, U, V of an R, G, B colour.
cv::Vec3b videoYuv(cv::Vec3b rgb) {
  const double r = rgb[0];
  const double g = rgb[1];
  const double b = rgb[2];
  const auto byte = [](double value) {
    return static_cast<unsigned char>(std::clamp(std::lround(value), 0L, 255L));
  };
  return {byte(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
          byte(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
          byte(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

unsigned char greyOf(cv::Vec3b rgb) {
  return static_cast<unsigned char>(std::lround(0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]));
}

// The channel (0 red, 1 green, 2 blue) a Bayer pattern, named by its first two rows' first two
// pixels, puts at (x, y).
int bayerChannel(const char* pattern, int x, int y) {
  const char letter = pattern[(y % 2) * 2 + x % 2];
  return letter == 'R' ? 0 : letter == 'G' ? 1 : 2;
}

struct FormatCase {
  const char* name;
  std::uint32_t fourcc;
  cv::Size size;
  std::size_t padding;  // bytes after each row of the first plane
  int tolerance;        // of the colours: YUV's rounding; 0 where the bytes are the colours
};

void PrintTo(const FormatCase& testCase, std::ostream* out) { *out << testCase.name; }

PictureLayout layoutOf(const FormatCase& testCase) {
  return {testCase.fourcc, testCase.size,
          packedRowBytes(testCase.fourcc, testCase.size.width) + testCase.padding};
}

// The patches as a driver lays them out in layout, written byte by byte from the formats'
// definitions, the padding filled.
std::vector<unsigned char> driverBuffer(const PictureLayout& layout) {
  const cv::Size size = layout.size;
  const std::size_t pitch = layout.bytesPerLine;
  const bool planar = layout.fourcc == V4L2_PIX_FMT_NV12 || layout.fourcc == V4L2_PIX_FMT_YUV420;
  std::vector<unsigned char> bytes(planar ? pitch * size.height * 3 / 2 : pitch * size.height,
                                   kPaddingByte);
  for (int y = 0; y < size.height; ++y) {
    unsigned char* row = bytes.data() + pitch * y;
    for (int x = 0; x < size.width; ++x) {
      const cv::Vec3b rgb = colourAt(size, x, y);
      const cv::Vec3b yuv = videoYuv(rgb);
      switch (layout.fourcc) {
        case V4L2_PIX_FMT_YUYV:  // Y0 U Y1 V
          row[2 * x] = yuv[0];
          row[2 * x + 1] = yuv[x % 2 == 0 ? 1 : 2];
          break;
        case V4L2_PIX_FMT_UYVY:  // U Y0 V Y1
          row[2 * x] = yuv[x % 2 == 0 ? 1 : 2];
          row[2 * x + 1] = yuv[0];
          break;
        case V4L2_PIX_FMT_NV12:
        case V4L2_PIX_FMT_YUV420:
          row[x] = yuv[0];
          break;
        case V4L2_PIX_FMT_RGB24:
          std::copy_n(rgb.val, 3, row + 3 * x);
          break;
        case V4L2_PIX_FMT_BGR24:
          std::copy_n(cv::Vec3b(rgb[2], rgb[1], rgb[0]).val, 3, row + 3 * x);
          break;
        case V4L2_PIX_FMT_GREY:
          row[x] = greyOf(rgb);
          break;
        default:
          row[x] = rgb[bayerChannel(bayerPattern(layout.fourcc), x, y)];
          break;
      }
    }
  }
  if (planar) {
    // NV12: one plane of U V pairs at the luma pitch; YU12: a U plane, then a V plane, at half
    // of it.
    unsigned char* chroma = bytes.data() + pitch * size.height;
    const bool nv12 = layout.fourcc == V4L2_PIX_FMT_NV12;
    const std::size_t chromaPitch = nv12 ? pitch : pitch / 2;
    const std::size_t planeBytes = chromaPitch * (size.height / 2);
    for (int y = 0; y < size.height / 2; ++y) {
      for (int x = 0; x < size.width / 2; ++x) {
        const cv::Vec3b yuv = videoYuv(colourAt(size, 2 * x, 2 * y));
        unsigned char* at = chroma + chromaPitch * y;
        if (nv12) {
          at[2 * x] = yuv[1];
          at[2 * x + 1] = yuv[2];
        } else {
          at[x] = yuv[1];
          at[planeBytes + x] = yuv[2];
        }
      }
    }
  }
  return bytes;
}

bool isGrey(std::uint32_t fourcc) { return fourcc == V4L2_PIX_FMT_GREY; }

// The colour a patch is shown in: its own, or its grey.
cv::Vec3b shownColour(std::uint32_t fourcc, int patch) {
  const cv::Vec3b colour = kPatchColours.at(patch);
  return isGrey(fourcc) ? cv::Vec3b::all(greyOf(colour)) : colour;
}

// The patch's pixels at least margin inside its edges (a Bayer picture is interpolated across
// them); all of them for other formats.
cv::Rect innerArea(std::uint32_t fourcc, cv::Rect patch) {
  const int margin = bayerPattern(fourcc) != nullptr ? 2 : 0;
  return {patch.x + margin, patch.y + margin, patch.width - 2 * margin, patch.height - 2 * margin};
}

const FormatCase kFormatCases[] = {
    {"yuyv", V4L2_PIX_FMT_YUYV, kFrame, 0, 2},
    {"yuyv_padded_odd_height", V4L2_PIX_FMT_YUYV, {34, 25}, 10, 2},
    {"uyvy", V4L2_PIX_FMT_UYVY, kFrame, 0, 2},
    {"uyvy_padded_odd_height", V4L2_PIX_FMT_UYVY, {34, 25}, 10, 2},
    {"nv12", V4L2_PIX_FMT_NV12, kFrame, 0, 2},
    {"nv12_padded", V4L2_PIX_FMT_NV12, {34, 26}, 10, 2},
    {"yu12", V4L2_PIX_FMT_YUV420, kFrame, 0, 2},
    {"yu12_padded", V4L2_PIX_FMT_YUV420, {34, 26}, 10, 2},
    {"yu12_padded_to_64", V4L2_PIX_FMT_YUV420, {50, 30}, 14, 2},
    {"rgb24", V4L2_PIX_FMT_RGB24, kFrame, 0, 0},
    {"rgb24_padded_odd", V4L2_PIX_FMT_RGB24, {33, 25}, 10, 0},
    {"bgr24_padded_odd", V4L2_PIX_FMT_BGR24, {33, 25}, 10, 0},
    {"grey", V4L2_PIX_FMT_GREY, kFrame, 0, 0},
    {"grey_padded_odd", V4L2_PIX_FMT_GREY, {33, 25}, 10, 0},
    {"bggr", V4L2_PIX_FMT_SBGGR8, kFrame, 0, 0},
    {"bggr_padded_odd", V4L2_PIX_FMT_SBGGR8, {33, 25}, 10, 0},
    {"gbrg_padded_odd", V4L2_PIX_FMT_SGBRG8, {33, 25}, 10, 0},
    {"grbg_padded_odd", V4L2_PIX_FMT_SGRBG8, {33, 25}, 10, 0},
    {"rggb_padded_odd", V4L2_PIX_FMT_SRGGB8, {33, 25}, 10, 0},
    {"yuyv_camera_size", V4L2_PIX_FMT_YUYV, {640, 480}, 0, 2},
    {"yu12_portrait_padded", V4L2_PIX_FMT_YUV420, {240, 322}, 32, 2},
    {"nv12_portrait_padded", V4L2_PIX_FMT_NV12, {240, 322}, 32, 2},
};

class BufferFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BufferFormatTest, AWholeBufferIsThePictureInItsColours) {
  const PictureLayout layout = layoutOf(GetParam());
  ASSERT_TRUE(isReadableLayout(layout));
  const std::vector<unsigned char> bytes = driverBuffer(layout);
  ASSERT_EQ(bytes.size(), wholeFrameBytes(layout));
  cv::Mat picture;
  ASSERT_TRUE(bufferToPicture(layout, bytes.data(), bytes.size(), picture));
  ASSERT_EQ(picture.size(), layout.size);
  ASSERT_EQ(picture.type(), CV_8UC3);
  for (int patch = 0; patch < 4; ++patch) {
    const cv::Rect inner = innerArea(layout.fourcc, patchArea(layout.size, patch));
    const cv::Mat expected(inner.size(), CV_8UC3, shownColour(layout.fourcc, patch));
    EXPECT_LE(cv::norm(picture(inner), expected, cv::NORM_INF), GetParam().tolerance)
        << "patch " << patch << " is " << picture.at<cv::Vec3b>(inner.y, inner.x) << ", not "
        << shownColour(layout.fourcc, patch);
  }
}

TEST_P(BufferFormatTest, PaddedRowsShowThePictureThePackedOnesDo) {
  const PictureLayout padded = layoutOf(GetParam());
  PictureLayout packed = padded;
  packed.bytesPerLine = packedRowBytes(packed.fourcc, packed.size.width);
  const std::vector<unsigned char> paddedBytes = driverBuffer(padded);
  const std::vector<unsigned char> packedBytes = driverBuffer(packed);
  cv::Mat fromPadded;
  cv::Mat fromPacked;
  ASSERT_TRUE(bufferToPicture(padded, paddedBytes.data(), paddedBytes.size(), fromPadded));
  ASSERT_TRUE(bufferToPicture(packed, packedBytes.data(), packedBytes.size(), fromPacked));
  EXPECT_EQ(cv::norm(fromPadded, fromPacked, cv::NORM_INF), 0);
}

// Byte by byte: the turn made straight from the buffer is the picture turned as the warp turns
// it (rotatedImage).
void expectTurnOf(const cv::Mat& picture, double angle, const cv::Mat& turned) {
  ASSERT_EQ(turned.size(), picture.size());
  ASSERT_EQ(turned.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(turned, rotatedImage(picture, angle), cv::NORM_INF), 0) << angle << " degrees";
}

// The turns into a frame that comes back: the black around the picture is written only into one
// made anew, and every pixel the picture covers each time.
void expectTurnedAgain(const PictureLayout& layout, const std::vector<unsigned char>& bytes,
                       const cv::Mat& picture) {
  struct ComeBack {
    const char* name;
    cv::Size grownBy;  // from the frame's size
    int type;
  };
  const ComeBack cases[] = {
      {"the last turn, its picture spoiled", {0, 0}, CV_8UC3},
      {"another size, spoiled all over", {2, 0}, CV_8UC3},
      {"another type, spoiled all over", {0, 0}, CV_8UC4},
  };
  const std::optional<WholePixelTurn> turn = wholePixelTurnOf(layout.size, 90.0);
  const cv::Rect covered =
      turn ? coveredArea(layout.size, *turn) : cv::Rect(cv::Point(0, 0), layout.size);
  for (const ComeBack& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat turned;
    const unsigned char* memory = nullptr;
    if (c.grownBy == cv::Size(0, 0) && c.type == CV_8UC3) {
      ASSERT_TRUE(bufferToTurnedPicture(layout, bytes.data(), bytes.size(), 90.0, turned));
      turned(covered).setTo(cv::Scalar::all(77));
      memory = turned.data;
    } else {
      turned.create(layout.size + c.grownBy, c.type);
      turned.setTo(cv::Scalar::all(77));
    }
    ASSERT_TRUE(bufferToTurnedPicture(layout, bytes.data(), bytes.size(), 90.0, turned));
    if (memory != nullptr) {
      EXPECT_EQ(turned.data, memory);
    }
    expectTurnOf(picture, 90.0, turned);
  }
}

TEST_P(BufferFormatTest, TurnedFromTheBufferAsThePictureIsTurned) {
  const PictureLayout layout = layoutOf(GetParam());
  const std::vector<unsigned char> bytes = driverBuffer(layout);
  cv::Mat picture;
  ASSERT_TRUE(bufferToPicture(layout, bytes.data(), bytes.size(), picture));
  for (const double angle : {90.0, -90.0, 180.0, 0.0, 30.0}) {
    cv::Mat turned;
    ASSERT_TRUE(bufferToTurnedPicture(layout, bytes.data(), bytes.size(), angle, turned));
    expectTurnOf(picture, angle, turned);
  }
  expectTurnedAgain(layout, bytes, picture);
  cv::Mat turned;
  EXPECT_FALSE(bufferToTurnedPicture(layout, bytes.data(), bytes.size() - 1, 90.0, turned));
}

TEST_P(BufferFormatTest, ABufferCutShortOrEmptyIsNoPicture) {
  const PictureLayout layout = layoutOf(GetParam());
  const std::vector<unsigned char> bytes = driverBuffer(layout);
  cv::Mat picture;
  for (const std::size_t used : {std::size_t{0}, bytes.size() / 4, bytes.size() * 3 / 5,
                                 bytes.size() - 3, bytes.size() - 1}) {
    EXPECT_FALSE(bufferToPicture(layout, bytes.data(), used, picture)) << used << " bytes used";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BufferFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferLayoutTest, LayoutsThatCannotBeReadAreRefused) {
  const PictureLayout refused[] = {
      {V4L2_PIX_FMT_YVYU, kFrame, 128},             // a format not taken
      {V4L2_PIX_FMT_YUYV, kFrame, 64},              // rows shorter than their pixels
      {V4L2_PIX_FMT_UYVY, cv::Size(63, 48), 126},   // odd width for 4:2:2
      {V4L2_PIX_FMT_YUV420, kFrame, 81},            // no half pitch for the chroma rows
      {V4L2_PIX_FMT_NV12, cv::Size(63, 48), 63},    // odd width for 4:2:0
      {V4L2_PIX_FMT_YUV420, cv::Size(64, 47), 64},  // odd height for 4:2:0
      {V4L2_PIX_FMT_SBGGR8, cv::Size(1, 48), 1},    // no whole Bayer cell
      {V4L2_PIX_FMT_YUYV, cv::Size(0, 48), 0},      // no size
  };
  for (const PictureLayout& layout : refused) {
    EXPECT_FALSE(isReadableLayout(layout)) << layout.fourcc << " " << layout.size;
  }
}

std::vector<unsigned char> jpegOf(const cv::Mat& picture) {
  std::vector<unsigned char> jpeg;
  cv::imencode(".jpg", picture, jpeg);
  return jpeg;
}

cv::Mat noise(cv::Size size) {
  cv::Mat picture(size, CV_8UC3);
  cv::randu(picture, 0, 255);
  return picture;
}

// A JPEG image's frame header says its size: height, then width, after the start of frame
// marker, its length and the sample precision.
void declareSize(std::vector<unsigned char>& jpeg, cv::Size size) {
  for (std::size_t at = 2; at + 8 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && (jpeg[at + 1] == 0xC0 || jpeg[at + 1] == 0xC2)) {
      jpeg[at + 5] = static_cast<unsigned char>(size.height >> 8);
      jpeg[at + 6] = static_cast<unsigned char>(size.height & 0xFF);
      jpeg[at + 7] = static_cast<unsigned char>(size.width >> 8);
      jpeg[at + 8] = static_cast<unsigned char>(size.width & 0xFF);
      return;
    }
  }
  FAIL() << "no frame header";
}

TEST(JpegBufferTest, AnImageOfTheStreamsSizeIsShownAndOneOfAnotherSkipped) {
  const PictureLayout layout{V4L2_PIX_FMT_MJPEG, kFrame, 0};
  cv::Mat picture;
  const std::vector<unsigned char> fitting = jpegOf(noise(kFrame));
  ASSERT_TRUE(bufferToPicture(layout, fitting.data(), fitting.size(), picture));
  EXPECT_EQ(picture.size(), kFrame);
  for (const cv::Size other : {cv::Size(32, 24), cv::Size(64, 47), cv::Size(128, 96)}) {
    const std::vector<unsigned char> image = jpegOf(noise(other));
    EXPECT_FALSE(bufferToPicture(layout, image.data(), image.size(), picture)) << other;
  }
}

// The patches, R, G, B, encoded as a camera's image (OpenCV's encoder takes B, G, R): each comes
// out in its own colour, near enough for a lossy image, inside the edges the encoder blurs.
TEST(JpegBufferTest, AnImageIsThePictureInItsColours) {
  const cv::Size size(128, 96);  // the patches split on whole 16x16 blocks
  cv::Mat rgb(size, CV_8UC3);
  for (int patch = 0; patch < 4; ++patch) {
    rgb(patchArea(size, patch)).setTo(cv::Scalar(kPatchColours.at(patch)));
  }
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  const std::vector<unsigned char> jpeg = jpegOf(bgr);
  cv::Mat picture;
  ASSERT_TRUE(bufferToPicture({V4L2_PIX_FMT_MJPEG, size, 0}, jpeg.data(), jpeg.size(), picture));
  ASSERT_EQ(picture.type(), CV_8UC3);
  constexpr int kMargin = 8;
  constexpr int kTolerance = 12;
  for (int patch = 0; patch < 4; ++patch) {
    const cv::Rect area = patchArea(size, patch);
    const cv::Rect inner(area.x + kMargin, area.y + kMargin, area.width - 2 * kMargin,
                         area.height - 2 * kMargin);
    EXPECT_LE(cv::norm(picture(inner), rgb(inner), cv::NORM_INF), kTolerance)
        << "patch " << patch << " is " << picture.at<cv::Vec3b>(inner.y, inner.x) << ", not "
        << kPatchColours.at(patch);
  }
}

// How an image is encoded: the luma's sampling factors against the chroma's 1x1 (0 for a grey
// image), and in one scan or several.
struct JpegForm {
  int lumaWide;
  int lumaHigh;
  bool progressive;
};

constexpr JpegForm k420{2, 2, false};
constexpr JpegForm k422{2, 1, false};
constexpr JpegForm k440{1, 2, false};
constexpr JpegForm k444{1, 1, false};
constexpr JpegForm kGrey{0, 0, false};
constexpr JpegForm kProgressive420{2, 2, true};

// picture, 3-channel, as a JPEG image of form through libjpeg: OpenCV's encoder of this version
// has no choice of sampling.
std::vector<unsigned char> jpegOf(const cv::Mat& picture, const JpegForm& form) {
  const bool grey = form.lumaWide == 0;
  cv::Mat pixels = picture;
  if (grey) {
    cv::cvtColor(picture, pixels, cv::COLOR_RGB2GRAY);
  }
  return encodedJpeg(pixels, grey ? JCS_GRAYSCALE : JCS_RGB, 90,
                     [&](jpeg_compress_struct& encoder) {
                       if (!grey) {
                         encoder.comp_info[0].h_samp_factor = form.lumaWide;
                         encoder.comp_info[0].v_samp_factor = form.lumaHigh;
                       }
                       if (form.progressive) {
                         jpeg_simple_progression(&encoder);
                       }
                     });
}

struct JpegCase {
  const char* name;
  cv::Size size;
  JpegForm form;
};

void PrintTo(const JpegCase& testCase, std::ostream* out) { *out << testCase.name; }

// The sizes a camera sends and some that test the decode's edges: a quarter turn keeps the
// middle columns of a wide frame (from column 80 of 640, 280 of 1280, 420 of 1920, 20 of 100:
// the last three not on a 16-pixel block's edge, 100's on no 8-pixel one either) and the
// middle rows of a tall one; a width and height of different parity are turned by the warp.
const JpegCase kJpegCases[] = {
    {"vga_420", {640, 480}, k420},
    {"vga_422", {640, 480}, k422},
    {"vga_440", {640, 480}, k440},
    {"vga_444", {640, 480}, k444},
    {"vga_grey", {640, 480}, kGrey},
    {"vga_progressive", {640, 480}, kProgressive420},
    {"hd_420", {1280, 720}, k420},
    {"hd_444", {1280, 720}, k444},
    {"full_hd_420", {1920, 1080}, k420},
    {"small_422", {100, 60}, k422},
    {"small_444", {100, 60}, k444},
    {"small_420", kFrame, k420},
    {"tall_420", {240, 322}, k420},
    {"tall_444", {48, 64}, k444},
    {"tall_progressive", {240, 322}, kProgressive420},
    {"odd_420", {33, 25}, k420},
    {"warped_444", {64, 47}, k444},
};

class JpegTurnTest : public ::testing::TestWithParam<JpegCase> {};

// The image's colours are noise, each pixel its own: a pixel moved to the wrong place, or
// decoded otherwise than in the whole image, shows.
TEST_P(JpegTurnTest, TurnedAsTheWholeDecodedPictureIsTurned) {
  const cv::Size size = GetParam().size;
  const std::vector<unsigned char> jpeg = jpegOf(noise(size), GetParam().form);
  const PictureLayout layout{V4L2_PIX_FMT_MJPEG, size, 0};
  cv::Mat picture;
  ASSERT_TRUE(bufferToPicture(layout, jpeg.data(), jpeg.size(), picture));
  ASSERT_EQ(picture.type(), CV_8UC3);
  for (const double angle : {90.0, -90.0, 180.0, 30.0}) {
    cv::Mat turned;
    ASSERT_TRUE(bufferToTurnedPicture(layout, jpeg.data(), jpeg.size(), angle, turned));
    expectTurnOf(picture, angle, turned);
  }
  expectTurnedAgain(layout, jpeg, picture);
}

// Cut short, without its end marker or with one after what is left: no picture.
TEST_P(JpegTurnTest, ACutImageIsNoPicture) {
  const std::vector<unsigned char> jpeg = jpegOf(noise(GetParam().size), GetParam().form);
  const PictureLayout layout{V4L2_PIX_FMT_MJPEG, GetParam().size, 0};
  std::vector<unsigned char> cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  std::vector<unsigned char> endedCut = cut;
  endedCut.insert(endedCut.end(), {0xFF, 0xD9});
  std::vector<unsigned char> lastRowsLost(jpeg.begin(), jpeg.end() - jpeg.size() / 20);
  lastRowsLost.insert(lastRowsLost.end(), {0xFF, 0xD9});
  cv::Mat turned;
  for (const std::vector<unsigned char>* bytes : {&cut, &endedCut, &lastRowsLost}) {
    EXPECT_FALSE(bufferToTurnedPicture(layout, bytes->data(), bytes->size(), 90.0, turned))
        << bytes->size() << " of " << jpeg.size() << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Images, JpegTurnTest, ::testing::ValuesIn(kJpegCases),
                         [](const auto& info) { return std::string(info.param.name); });

// libjpeg's memory is bounded by the stream's size: enough for an image that needs the most of
// it, a progressive one, which keeps every coefficient.
TEST(JpegBufferTest, AProgressiveImageOfTheStreamsSizeFitsTheDecodersMemory) {
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", noise(size), jpeg,
                 {cv::IMWRITE_JPEG_PROGRESSIVE, 1, cv::IMWRITE_JPEG_QUALITY, 100});
    cv::Mat picture;
    EXPECT_TRUE(bufferToPicture({V4L2_PIX_FMT_MJPEG, size, 0}, jpeg.data(), jpeg.size(), picture))
        << size;
    EXPECT_TRUE(bufferToTurnedPicture({V4L2_PIX_FMT_MJPEG, size, 0}, jpeg.data(), jpeg.size(), 90.0,
                                      picture))
        << size;
  }
}

// A camera's image whose header declares 48648x64036 would take 9.3 GB as a picture: it is
// skipped before any of that is asked for.
TEST(JpegBufferTest, AHeaderDeclaringAHugeSizeGetsNoMemory) {
  std::vector<unsigned char> hostile = jpegOf(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)));
  ASSERT_NO_FATAL_FAILURE(declareSize(hostile, cv::Size(48648, 64036)));
  const PictureLayout layout{V4L2_PIX_FMT_MJPEG, cv::Size(640, 480), 0};
  cv::Mat picture;
  EXPECT_FALSE(bufferToPicture(layout, hostile.data(), hostile.size(), picture));
  EXPECT_TRUE(picture.empty()) << "a picture of " << picture.size() << " was made";
  cv::Mat turned;
  EXPECT_FALSE(bufferToTurnedPicture(layout, hostile.data(), hostile.size(), 90.0, turned));
}

// What libjpeg would print for a camera's damaged or padded image stays off stderr.
TEST(QuietJpegTest, DamagedImagesAreRefusedAndPaddedOnesShownWithoutAWord) {
  const std::vector<unsigned char> whole = jpegOf(noise(kFrame));
  std::vector<unsigned char> padded = whole;
  padded.insert(padded.end() - 2, 16, 0);
  std::vector<unsigned char> cut(whole.begin(), whole.begin() + whole.size() / 2);
  cut.insert(cut.end(), {0xFF, 0xD9});  // ends as a whole image would
  std::vector<unsigned char> garbled = whole;
  for (std::size_t i = whole.size() / 3; i < whole.size() / 2; ++i) {
    garbled[i] = static_cast<unsigned char>(i * 7);
  }
  struct Case {
    const char* name;
    const std::vector<unsigned char>& bytes;
    bool shown;
  };
  const Case cases[] = {{"whole", whole, true}, {"padded", padded, true}, {"cut", cut, false}};
  cv::Mat picture;
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    EXPECT_EQ(decodeJpegQuietly(c.bytes.data(), c.bytes.size(), kFrame, picture), c.shown)
        << c.name;
  }
  decodeJpegQuietly(garbled.data(), garbled.size(), kFrame, picture);  // shown or not, quietly
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PictureFitTest, APictureLargerThanTheScreenIsScaledDownWithItsAspect) {
  struct Case {
    cv::Size picture;
    cv::Size workArea;
    cv::Size shown;
  };
  const Case cases[] = {
      {{640, 480}, {1024, 600}, {640, 480}},  // fits: as it comes
      {{640, 480}, {2560, 1024}, {640, 480}},
      {{1920, 1080}, {1366, 768}, {1187, 668}},  // the height limits
      {{1920, 1080}, {1920, 1080}, {1742, 980}},
      {{1280, 720}, {1366, 768}, {1187, 668}},
      {{1920, 400}, {1366, 768}, {1350, 281}},  // the width limits
      {{480, 640}, {64, 64}, {1, 1}},           // no room under it: as small as it gets
      {{640, 480}, {10, 10}, {1, 1}},
      {{640, 480}, {17, 700}, {1, 1}},  // one column beside the frame
      {{640, 480}, {116, 700}, {100, 75}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fittedPictureSize(c.picture, c.workArea), c.shown)
        << c.picture << " in " << c.workArea;
  }
}

TEST(PictureFitTest, AScreenWithoutRoomForTheFrameAndSlidersIsSaidToBeTooSmall) {
  EXPECT_EQ(tooSmallScreenLine({64, 64}),
            "[!] the screen is too small for the window: its frame and sliders need 17x101 "
            "pixels, the screen has 64x64 free\n");
  EXPECT_NE(tooSmallScreenLine({2560, 100}), "");
  EXPECT_NE(tooSmallScreenLine({16, 1024}), "");
  EXPECT_EQ(tooSmallScreenLine({17, 101}), "");
  EXPECT_EQ(tooSmallScreenLine({1366, 768}), "");
}

TEST(PictureFitTest, AWindowGrownPastTheScreensEdgeGoesBackOntoIt) {
  const cv::Rect workArea(0, 24, 1366, 744);  // under a top panel
  struct Case {
    cv::Point pictureAt;
    cv::Size shown;
    std::optional<cv::Point> movedTo;
  };
  const Case cases[] = {
      {{0, 48}, {640, 480}, std::nullopt},  // fits where it is
      {{363, 144}, {640, 480}, std::nullopt},
      {{179, 69}, {1187, 668}, cv::Point(0, 24)},  // placed for 640x480, grown
      {{0, 10}, {640, 480}, cv::Point(0, 24)},     // under the panel
      {{-5, 48}, {640, 480}, cv::Point(0, 24)},
      {{800, 48}, {640, 480}, cv::Point(0, 24)},  // past the right edge
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowPlaceWithin(workArea, c.pictureAt, c.shown), c.movedTo)
        << c.pictureAt << " " << c.shown;
  }
}

}  // namespace
