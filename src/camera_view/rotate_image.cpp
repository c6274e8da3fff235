#include "rotate_image.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace {

// warpAffine finds each source coordinate in fixed point (10 fractional bits),
// then rounds it to the nearest 1/INTER_TAB_SIZE of a pixel. A coordinate
// within a quarter of that step of a whole pixel therefore lands exactly on
// it, with weight 1 on that pixel and 0 on its neighbours: the quarter left
// over dwarfs the fixed-point rounding (1/2048 of a pixel a term).
constexpr double kWholePixelTolerance = 0.25 / cv::INTER_TAB_SIZE;

// A turn by a multiple of 90 degrees in whole pixels:
// target = [cosine sine; -sine cosine] * source + shift.
struct WholePixelTurn {
  int cosine;
  int sine;
  cv::Point shift;
};

int nearestInt(float value) { return static_cast<int>(std::lround(value)); }

bool isQuarterTurn(int cosine, int sine) { return std::abs(cosine) + std::abs(sine) == 1; }

// Worst distance, in pixels, between the source coordinate the warp computes
// from rotation for any pixel of a frame of this size and the one the whole
// pixel turn gives. First-order bound on inverting rotation, doubled for
// safety: linear error e moves a point at distance r by up to 2er, twice
// that through the inverse; shift error d moves it by up to 2d.
double worstSourceDeviation(const cv::Matx23f& rotation, const WholePixelTurn& turn,
                            cv::Size size) {
  const double linearError =
      std::max({std::abs(rotation(0, 0) - turn.cosine), std::abs(rotation(0, 1) - turn.sine),
                std::abs(rotation(1, 0) + turn.sine), std::abs(rotation(1, 1) - turn.cosine)});
  const double shiftError =
      std::max(std::abs(rotation(0, 2) - turn.shift.x), std::abs(rotation(1, 2) - turn.shift.y));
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

void zeroOutside(cv::Mat& image, const cv::Rect& area) {
  const cv::Rect above(0, 0, image.cols, area.y);
  const cv::Rect below(0, area.br().y, image.cols, image.rows - area.br().y);
  const cv::Rect left(0, area.y, area.x, area.height);
  const cv::Rect right(area.br().x, area.y, image.cols - area.br().x, area.height);
  for (const cv::Rect& band : {above, below, left, right}) {
    image(band).setTo(cv::Scalar::all(0));
  }
}

void copyTurned(const cv::Mat& source, cv::Mat& target, const WholePixelTurn& turn) {
  if (turn.cosine == 1) {
    source.copyTo(target);
  } else if (turn.cosine == -1) {
    cv::rotate(source, target, cv::ROTATE_180);
  } else if (turn.sine == 1) {
    cv::rotate(source, target, cv::ROTATE_90_COUNTERCLOCKWISE);
  } else {
    cv::rotate(source, target, cv::ROTATE_90_CLOCKWISE);
  }
}

// Fills target as the warp would for this turn: each covered pixel is a
// source pixel moved whole, every other pixel is 0.
void moveWholePixels(const cv::Mat& source, cv::Mat& target, const WholePixelTurn& turn) {
  const cv::Rect frame(cv::Point(0, 0), source.size());
  const cv::Rect covered =
      spanning(turned(turn, {0, 0}), turned(turn, lastPixel(source.size()))) & frame;
  if (covered.empty()) {
    target.setTo(cv::Scalar::all(0));
    return;
  }
  const cv::Rect from =
      spanning(unturned(turn, covered.tl()), unturned(turn, covered.br() - cv::Point(1, 1)));
  cv::Mat coveredTarget = target(covered);
  copyTurned(source(from), coveredTarget, turn);
  zeroOutside(target, covered);
}

}  // namespace

void rotateImage(cv::Mat& image, double angleDegrees) {
  // Integer halves, so odd sizes turn about the same pixel as the even size
  // below them.
  const cv::Point2f centre(static_cast<float>(image.cols / 2), static_cast<float>(image.rows / 2));
  // The warp runs on the matrix at 32-bit precision.
  const cv::Matx23f rotation = cv::getRotationMatrix2D_(centre, angleDegrees, 1.0);

  // Built into a separate image, so every output pixel comes from the
  // unrotated input.
  cv::Mat rotated(image.size(), image.type());
  if (const auto turn = asWholePixelTurn(rotation, image.size())) {
    // Exact: the warp would land every source coordinate on a whole pixel
    // and copy it unweighted, so moving whole pixels gives the same bits.
    moveWholePixels(image, rotated, *turn);
  } else {
    cv::warpAffine(image, rotated, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
  }
  rotated.copyTo(image);
}
