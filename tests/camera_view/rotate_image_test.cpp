#include "rotate_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr double kQuarterTurn = 90.0;
constexpr uint64 kRandomSeed = 20261222;

// Random pixels everywhere, so a pixel taken from the wrong place shows.
cv::Mat randomImage(cv::Size size, int type) {
  cv::Mat image(size, type);
  cv::RNG rng(kRandomSeed);
  switch (CV_MAT_DEPTH(type)) {
    case CV_8U:
      rng.fill(image, cv::RNG::UNIFORM, 0, 256);
      break;
    case CV_16U:
      rng.fill(image, cv::RNG::UNIFORM, 0, 65536);
      break;
    default:
      rng.fill(image, cv::RNG::UNIFORM, -1000.0, 1000.0);
      break;
  }
  return image;
}

// What the warp gives on its own, with the matrix built the same way at
// 32-bit precision: the reference every rotation must match to the bit.
cv::Mat warpedReference(const cv::Mat& source, double angleDegrees) {
  const cv::Point2f centre(static_cast<float>(source.cols / 2),
                           static_cast<float>(source.rows / 2));
  const cv::Matx23f rotation(cv::getRotationMatrix2D(centre, angleDegrees, 1.0));
  cv::Mat warped;
  cv::warpAffine(source, warped, rotation, source.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  return warped;
}

cv::Mat rotatedCopy(const cv::Mat& source, double angleDegrees) {
  cv::Mat image = source.clone();
  rotateImage(image, angleDegrees);
  return image;
}

// Byte by byte, so NaN matches NaN and -0.0 does not match +0.0.
bool bitEqual(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) {
    return false;
  }
  const size_t rowBytes = a.cols * a.elemSize();
  for (int y = 0; y < a.rows; ++y) {
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) {
      return false;
    }
  }
  return true;
}

std::string sizeName(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string typeName(int type) {
  std::string name = cv::typeToString(type);
  return name.substr(name.find('_') + 1);
}

// Angles as test-name text: 89.9999 -> "89_9999", -90 -> "minus90".
std::string angleName(double angleDegrees) {
  std::string name = cv::format("%.10g", angleDegrees);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  if (name[0] == '-') name = "minus" + name.substr(1);
  return name;
}

// Every pixel size the exact move copies in its own way (1, 2, 3, 4, 6 and 8
// bytes), signed 16 bits, and floating-point pixels, which the warp turns.
const std::vector<int> kPixelTypes = {CV_8UC1,  CV_8UC3,  CV_8UC4,  CV_16UC1, CV_16UC3,
                                      CV_16UC4, CV_16SC3, CV_32FC1, CV_32FC3, CV_64FC3};

// A quarter turn anticlockwise about (cols/2, rows/2): the source area that
// stays inside the frame, and where its turned picture lands. Worked out by
// hand from x' = y + cx - cy, y' = cx + cy - x.
struct QuarterTurnCase {
  cv::Size size;
  cv::Rect sourceArea;
  cv::Point turnedOrigin;
};

const QuarterTurnCase kQuarterTurnCases[] = {
    {{640, 480}, {81, 0, 480, 480}, {80, 0}},  // the camera frame
    {{641, 481}, {80, 0, 481, 481}, {80, 0}},  // odd sizes turn about the same centre
    {{480, 640}, {0, 80, 480, 480}, {0, 81}},  // portrait: bands above and below
    {{481, 641}, {0, 80, 481, 481}, {0, 80}}, {{1, 1}, {0, 0, 1, 1}, {0, 0}},
    {{2, 3}, {0, 0, 2, 2}, {0, 1}},           {{3, 2}, {1, 0, 2, 2}, {0, 0}},
    {{9, 2}, {4, 0, 2, 2}, {3, 0}},           {{2, 9}, {0, 3, 2, 2}, {0, 4}},
};

class QuarterTurn
    : public ::testing::TestWithParam<std::tuple<QuarterTurnCase, int /* pixel type */>> {};

TEST_P(QuarterTurn, TurnsTheCoveredAreaAndBlacksOutTheRest) {
  const auto& [turn, type] = GetParam();
  const cv::Mat source = randomImage(turn.size, type);

  const cv::Mat rotated = rotatedCopy(source, kQuarterTurn);

  ASSERT_EQ(rotated.size(), source.size());
  ASSERT_EQ(rotated.type(), source.type());  // depth and channel count together

  // Anticlockwise quarter turn, computed without the code under test.
  cv::Mat expectedTurned;
  cv::transpose(source(turn.sourceArea), expectedTurned);
  cv::flip(expectedTurned, expectedTurned, 0);
  const cv::Rect turnedArea(turn.turnedOrigin, expectedTurned.size());
  EXPECT_TRUE(bitEqual(rotated(turnedArea), expectedTurned));

  cv::Mat outsideTurnedArea(rotated.size(), CV_8UC1, cv::Scalar(255));
  outsideTurnedArea(turnedArea).setTo(0);
  EXPECT_EQ(cv::norm(rotated, cv::NORM_INF, outsideTurnedArea), 0.0);
}

INSTANTIATE_TEST_SUITE_P(SizesAndPixelTypes, QuarterTurn,
                         ::testing::Combine(::testing::ValuesIn(kQuarterTurnCases),
                                            ::testing::ValuesIn(kPixelTypes)),
                         [](const auto& info) {
                           return sizeName(std::get<0>(info.param).size) + "_" +
                                  typeName(std::get<1>(info.param));
                         });

// Single marked pixels of a 640x480 frame and where a quarter turn puts them:
// the matrix (0, 1, 80) over (-1, 0, 560).
struct MarkedPixel {
  cv::Point source;
  std::optional<cv::Point> turned;  // none: turned out of the frame
};

const MarkedPixel kMarkedPixels[] = {
    {{320, 240}, cv::Point(320, 240)},  // the centre stays
    {{560, 0}, cv::Point(80, 0)},       // top row lands on column 80, right side up
    {{81, 0}, cv::Point(80, 479)},
    {{560, 479}, cv::Point(559, 0)},  // bottom row lands on column 559
    {{81, 479}, cv::Point(559, 479)},
    {{561, 0}, std::nullopt},  // would land above the frame
    {{80, 0}, std::nullopt},   // would land below it
    {{0, 240}, std::nullopt},
    {{639, 240}, std::nullopt},
};

class MarkedPixelOfFrame : public ::testing::TestWithParam<MarkedPixel> {};

TEST_P(MarkedPixelOfFrame, LandsWhereAQuarterTurnAnticlockwisePutsIt) {
  const MarkedPixel& marked = GetParam();
  cv::Mat frame(480, 640, CV_8UC1, cv::Scalar(0));
  frame.at<uchar>(marked.source) = 255;

  rotateImage(frame, kQuarterTurn);

  std::vector<cv::Point> lit;
  cv::findNonZero(frame, lit);
  if (marked.turned) {
    ASSERT_EQ(lit.size(), 1u);
    EXPECT_EQ(lit[0], *marked.turned);
    EXPECT_EQ(frame.at<uchar>(lit[0]), 255);
  } else {
    EXPECT_TRUE(lit.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Frame640x480, MarkedPixelOfFrame, ::testing::ValuesIn(kMarkedPixels),
                         [](const auto& info) {
                           return "from_" + std::to_string(info.param.source.x) + "_" +
                                  std::to_string(info.param.source.y);
                         });

// Quarter turns in every direction, which the exact move makes: its output
// must be the warp's to the last bit, bands included, for every pixel size
// it moves.
const double kQuarterTurnAngles[] = {90.0, 180.0, 270.0, -90.0, 0.0, 450.0};

// Angles that only come close to a quarter turn: the exact move serves those
// whose every pixel the warp would still land whole, and the warp the rest.
// Which way it went does not depend on the pixel type.
const double kNearQuarterTurnAngles[] = {89.9, 89.99, -89.995, 89.9999, 89.99995, -90.00001};

// The pixel types the exact move serves.
const std::vector<int> kMovedPixelTypes = {CV_8UC1,  CV_8UC3,  CV_8UC4, CV_16UC1,
                                           CV_16UC3, CV_16UC4, CV_16SC3};

// Besides the camera frame and its odd and portrait forms: covered widths
// and heights that leave 1, 2 or 3 pixels past a whole number of 4-pixel
// blocks (and of 64-pixel tiles), small, near-square frames whose covered
// area reaches the source's last pixel, frames one pixel wide or high, and
// frames whose covered area is a single block.
const cv::Size kSizes[] = {{640, 480}, {641, 481}, {480, 640}, {481, 641}, {1, 1},  {2, 3}, {3, 2},
                           {9, 2},     {2, 9},     {1, 9},     {9, 1},     {4, 9},  {9, 4}, {5, 5},
                           {8, 8},     {642, 482}, {643, 483}, {66, 64},   {61, 62}};

class SameAsWarp
    : public ::testing::TestWithParam<std::tuple<double /* degrees */, cv::Size, int /* type */>> {
};

TEST_P(SameAsWarp, ToTheLastBit) {
  const auto& [angle, size, type] = GetParam();
  const cv::Mat source = randomImage(size, type);

  EXPECT_TRUE(bitEqual(rotatedCopy(source, angle), warpedReference(source, angle)));
}

// The working frame made turned in one pass, straight from the camera's frame.
TEST_P(SameAsWarp, MadeTurnedFromAFrameLeftAsItIs) {
  const auto& [angle, size, type] = GetParam();
  const cv::Mat source = randomImage(size, type);
  const cv::Mat before = source.clone();

  const cv::Mat turned = rotatedImage(source, angle);
  EXPECT_TRUE(bitEqual(turned, warpedReference(source, angle)));
  EXPECT_TRUE(bitEqual(source, before));
  EXPECT_NE(turned.data, source.data);
}

std::string sameAsWarpName(
    const ::testing::TestParamInfo<std::tuple<double, cv::Size, int>>& info) {
  return angleName(std::get<0>(info.param)) + "deg_" + sizeName(std::get<1>(info.param)) + "_" +
         typeName(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(QuarterTurns, SameAsWarp,
                         ::testing::Combine(::testing::ValuesIn(kQuarterTurnAngles),
                                            ::testing::ValuesIn(kSizes),
                                            ::testing::ValuesIn(kMovedPixelTypes)),
                         sameAsWarpName);

INSTANTIATE_TEST_SUITE_P(NearQuarterTurns, SameAsWarp,
                         ::testing::Combine(::testing::ValuesIn(kNearQuarterTurnAngles),
                                            ::testing::ValuesIn(kSizes),
                                            ::testing::Values(CV_8UC3)),
                         sameAsWarpName);

// Images whose quarter turn the warp computes in a way no move of whole
// pixels reproduces, or that the move cannot fill: each must come out as the
// warp makes it.
struct UnmovableCase {
  const char* name;
  std::function<cv::Mat()> image;
};

template <typename Value>
cv::Mat withValueAt(int type, cv::Point where, Value value) {
  cv::Mat image = randomImage({9, 7}, type);
  image.at<Value>(where) = value;
  return image;
}

const UnmovableCase kUnmovableCases[] = {
    {"NaNSpoilsItsNeighbours",
     [] {
       return withValueAt(CV_32FC1, {4, 3}, std::numeric_limits<float>::quiet_NaN());
     }},
    {"InfinitySpoilsItsNeighbours",
     [] {
       return withValueAt(CV_64FC1, {5, 2}, std::numeric_limits<double>::infinity());
     }},
    {"MinusInfinity",
     [] {
       return withValueAt(CV_32FC1, {4, 4}, -std::numeric_limits<float>::infinity());
     }},
    // Beside positive pixels: -0.0 * 1 + x * 0 is +0.0.
    {"NegativeZeroComesOutPositive",
     [] {
       cv::Mat image(7, 9, CV_32FC1, cv::Scalar(5.0));
       image.at<float>(3, 3) = -0.0F;
       return image;
     }},
    {"FiveChannels",
     [] {
       return randomImage({9, 7}, CV_8UC(5));
     }},
    {"SixChannelsOf16Bits",
     [] {
       return randomImage({640, 480}, CV_16UC(6));
     }},
};

void PrintTo(const UnmovableCase& c, std::ostream* out) { *out << c.name; }

class UnmovableImage : public ::testing::TestWithParam<UnmovableCase> {};

TEST_P(UnmovableImage, TurnsAsTheWarpDoes) {
  const cv::Mat source = GetParam().image();
  cv::Mat rotated;
  ASSERT_NO_THROW(rotated = rotatedCopy(source, kQuarterTurn));
  EXPECT_TRUE(bitEqual(rotated, warpedReference(source, kQuarterTurn)));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmovableImage, ::testing::ValuesIn(kUnmovableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The frame may be a view into a larger image, with rows not back to back.
class ViewIntoLargerImage : public ::testing::TestWithParam<double /* degrees */> {};

TEST_P(ViewIntoLargerImage, TurnsOnlyTheViewAndMatchesTheWarp) {
  const double angle = GetParam();
  const cv::Mat original = randomImage({700, 520}, CV_8UC3);
  cv::Mat parent = original.clone();
  const cv::Rect viewArea(13, 17, 640, 480);
  cv::Mat view = parent(viewArea);
  ASSERT_FALSE(view.isContinuous());

  rotateImage(view, angle);

  EXPECT_EQ(view.data, parent(viewArea).data);  // turned in place, not reallocated
  EXPECT_TRUE(bitEqual(view, warpedReference(original(viewArea), angle)));
  cv::Mat outsideView(parent.size(), CV_8UC1, cv::Scalar(255));
  outsideView(viewArea).setTo(0);
  EXPECT_EQ(cv::norm(parent, original, cv::NORM_INF, outsideView), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Angles, ViewIntoLargerImage, ::testing::Values(90.0, 180.0, -90.0, 30.0),
                         [](const auto& info) { return angleName(info.param) + "deg"; });

// Another header of the same pixels, as a caller may keep: it sees the turned frame too.
class SharedFrame : public ::testing::TestWithParam<double /* degrees */> {};

TEST_P(SharedFrame, IsTurnedForEveryHeader) {
  const double angle = GetParam();
  const cv::Mat original = randomImage({640, 480}, CV_8UC3);
  cv::Mat frame = original.clone();
  const cv::Mat other = frame;

  rotateImage(frame, angle);

  EXPECT_EQ(frame.data, other.data);
  EXPECT_TRUE(bitEqual(other, warpedReference(original, angle)));
}

INSTANTIATE_TEST_SUITE_P(Angles, SharedFrame, ::testing::Values(90.0, 30.0),
                         [](const auto& info) { return angleName(info.param) + "deg"; });

// A frame in a buffer of the caller's with not one byte to spare after the
// last pixel: under the address sanitizer any read past it fails the test.
class FrameInCallersBuffer
    : public ::testing::TestWithParam<std::tuple<double /* degrees */, cv::Size, int /* type */>> {
};

TEST_P(FrameInCallersBuffer, IsReadOnlyWithinIt) {
  const auto& [angle, size, type] = GetParam();
  const cv::Mat original = randomImage(size, type);
  std::vector<uchar> buffer(original.total() * original.elemSize());
  cv::Mat frame(original.size(), original.type(), buffer.data());
  original.copyTo(frame);

  rotateImage(frame, angle);

  EXPECT_EQ(frame.data, buffer.data());
  EXPECT_TRUE(bitEqual(frame, warpedReference(original, angle)));
}

// An odd camera frame, and small, near-square frames whose quarter turn
// reads right up to the last source pixel.
const cv::Size kCallersBufferSizes[] = {{641, 481}, {5, 5}, {8, 8}, {66, 64}, {61, 62}};

// The pixel sizes with kernels of their own.
const int kKernelPixelTypes[] = {CV_8UC3, CV_8UC4};

INSTANTIATE_TEST_SUITE_P(AnglesAndSizes, FrameInCallersBuffer,
                         ::testing::Combine(::testing::Values(0.0, 90.0, 180.0, -90.0),
                                            ::testing::ValuesIn(kCallersBufferSizes),
                                            ::testing::ValuesIn(kKernelPixelTypes)),
                         sameAsWarpName);

// The camera's way of making a turned picture: the source comes in bands of
// whole rows, each a picture of its own, and each band is moved into the
// frame-sized picture, whose outside was set to 0 once.
cv::Mat turnedBandByBand(const cv::Mat& source, const WholePixelTurn& turn, int bandRows) {
  cv::Mat turned(source.size(), source.type());
  const cv::Rect covered = coveredArea(source.size(), turn);
  zeroOutside(turned, covered);
  const cv::Rect kept = sourceOfArea(covered, turn);
  for (int top = kept.y; top < kept.br().y; top += bandRows) {
    const cv::Rect part(0, top, source.cols, std::min(bandRows, kept.br().y - top));
    // A buffer of the band's size: under the address sanitizer a read past
    // the band's last pixel fails the test.
    const cv::Mat band = source(part).clone();
    moveWholePixelsInto(band, turned, turnOfPart(turn, part.tl()));
  }
  return turned;
}

class PictureMadeBandByBand
    : public ::testing::TestWithParam<
          std::tuple<double /* degrees */, cv::Size, int /* type */, int /* band rows */>> {};

TEST_P(PictureMadeBandByBand, IsTheWarpsPicture) {
  const auto& [angle, size, type, bandRows] = GetParam();
  const cv::Mat source = randomImage(size, type);
  const std::optional<WholePixelTurn> turn = wholePixelTurnOf(size, angle);
  ASSERT_TRUE(turn);

  EXPECT_TRUE(bitEqual(turnedBandByBand(source, *turn, bandRows), warpedReference(source, angle)));
}

// The camera frame, portrait, odd sizes with 1 and 3 pixels past the
// blocks, and small near-square frames whose bands reach the last pixel.
const cv::Size kBandedSizes[] = {{640, 480}, {480, 640}, {641, 481},
                                 {643, 483}, {66, 64},   {61, 62}};

// The camera's 64 rows, and 7: each band then leaves columns past its blocks.
INSTANTIATE_TEST_SUITE_P(AnglesSizesAndBands, PictureMadeBandByBand,
                         ::testing::Combine(::testing::Values(90.0, -90.0, 180.0),
                                            ::testing::ValuesIn(kBandedSizes),
                                            ::testing::ValuesIn(kKernelPixelTypes),
                                            ::testing::Values(64, 7)),
                         [](const auto& info) {
                           return angleName(std::get<0>(info.param)) + "deg_" +
                                  sizeName(std::get<1>(info.param)) + "_" +
                                  typeName(std::get<2>(info.param)) + "_bands_of_" +
                                  std::to_string(std::get<3>(info.param));
                         });

}  // namespace
