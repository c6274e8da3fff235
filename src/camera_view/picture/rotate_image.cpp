#include "rotate_image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "quarter_turn.h"

namespace {

// warpAffine finds each source coordinate in fixed point (10 fractional bits),
// then rounds it to the nearest 1/INTER_TAB_SIZE of a pixel. A coordinate
// within a quarter of that step of a whole pixel therefore lands exactly on
// it, with weight 1 on that pixel and 0 on its neighbours: the quarter left
// over dwarfs the fixed-point rounding (1/2048 of a pixel a term).
constexpr double kWholePixelTolerance = 0.25 / cv::INTER_TAB_SIZE;

int nearestInt(float value) { return static_cast<int>(std::lround(value)); }

bool isQuarterTurn(int cosine, int sine) { return std::abs(cosine) + std::abs(sine) == 1; }

double distance(float entry, int whole) { return std::abs(static_cast<double>(entry) - whole); }

// Worst distance, in pixels, between the source coordinate the warp computes
// from rotation for any pixel of a frame of this size and the one the whole
// pixel turn gives. First-order bound on inverting rotation, doubled for
// safety: linear error e moves a point at distance r by up to 2er, twice
// that through the inverse; shift error d moves it by up to 2d.
double worstSourceDeviation(const cv::Matx23f& rotation, const WholePixelTurn& turn,
                            cv::Size size) {
  const double linearError =
      std::max({distance(rotation(0, 0), turn.cosine), distance(rotation(0, 1), turn.sine),
                distance(rotation(1, 0), -turn.sine), distance(rotation(1, 1), turn.cosine)});
  const double shiftError =
      std::max(distance(rotation(0, 2), turn.shift.x), distance(rotation(1, 2), turn.shift.y));
  const double reach =
      std::max(size.width, size.height) + std::max(std::abs(turn.shift.x), std::abs(turn.shift.y));
  return 4.0 * linearError * reach + 2.0 * shiftError;
}

// The turn the warp would make of rotation on a frame of this size, if it
// moves every pixel whole; none if the warp would interpolate anywhere.
std::optional<WholePixelTurn> asWholePixelTurn(const cv::Matx23f& rotation, cv::Size size) {
  const WholePixelTurn turn{nearestInt(rotation(0, 0)),
                            nearestInt(rotation(0, 1)),
                            {nearestInt(rotation(0, 2)), nearestInt(rotation(1, 2))}};
  const bool rowsAgree =
      nearestInt(rotation(1, 0)) == -turn.sine && nearestInt(rotation(1, 1)) == turn.cosine;
  if (!isQuarterTurn(turn.cosine, turn.sine) || !rowsAgree ||
      worstSourceDeviation(rotation, turn, size) > kWholePixelTolerance) {
    return std::nullopt;
  }
  return turn;
}

// Whole pixels moved give the warp's bits only where the warp's arithmetic
// gives back every value it is handed with weight 1 and its neighbours with
// weight 0: integer pixels, in fixed point for 8 bits and in float for 16.
// Not floats: a NaN or infinity beside a pixel spoils it through its zero
// weight, and -0.0 comes out as +0.0. The warp also takes more channels than
// the zero fill around the moved area (4 at most).
bool wholePixelMoveMatchesWarp(const cv::Mat& image) {
  const int depth = image.depth();
  return (depth == CV_8U || depth == CV_16U || depth == CV_16S) && image.channels() <= 4;
}

// No other header shares the pixels and OpenCV allocated them whole: handing the image the
// turned buffer in place of its own is then the same as copying into it.
bool ownsItsPixelsAlone(const cv::Mat& image) {
  return image.u != nullptr && image.u->refcount == 1 && image.data == image.datastart &&
         image.dataend == image.datalimit;
}

cv::Matx23f rotationFor(cv::Size size, double angleDegrees) {
  // Integer halves, so odd sizes turn about the same pixel as the even size
  // below them.
  // NOLINTNEXTLINE(bugprone-integer-division): the truncation is the point.
  const cv::Point2f centre(static_cast<float>(size.width / 2), static_cast<float>(size.height / 2));
  // The warp runs on the matrix at 32-bit precision.
  return cv::getRotationMatrix2D_(centre, angleDegrees, 1.0);
}

}  // namespace

std::optional<WholePixelTurn> wholePixelTurnOf(cv::Size size, double angleDegrees) {
  return asWholePixelTurn(rotationFor(size, angleDegrees), size);
}

cv::Mat rotatedImage(const cv::Mat& image, double angleDegrees) {
  const cv::Matx23f rotation = rotationFor(image.size(), angleDegrees);

  // Built into a separate image, so every output pixel comes from the
  // unrotated input.
  cv::Mat rotated(image.size(), image.type());
  const auto turn =
      wholePixelMoveMatchesWarp(image) ? asWholePixelTurn(rotation, image.size()) : std::nullopt;
  if (turn) {
    // Exact: the warp would land every source coordinate on a whole pixel
    // and copy it unweighted, so moving whole pixels gives the same bits.
    moveWholePixels(image, rotated, *turn);
  } else {
    cv::warpAffine(image, rotated, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
  }
  return rotated;
}

void rotateImage(cv::Mat& image, double angleDegrees) {
  const cv::Mat rotated = rotatedImage(image, angleDegrees);
  if (ownsItsPixelsAlone(image)) {
    image = rotated;  // the same pixels as a copy back, without the copy
  } else {
    rotated.copyTo(image);  // another header or the caller's buffer sees them
  }
}

cv::Rect turnedPictureArea(cv::Size size, double angleDegrees) {
  const std::optional<WholePixelTurn> turn = wholePixelTurnOf(size, angleDegrees);
  return turn ? coveredArea(size, *turn) : cv::Rect(cv::Point(0, 0), size);
}
