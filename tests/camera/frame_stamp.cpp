/*
 * Draws a number into a frame as black and white cells and recovers it by sampling one pixel at
 * each cell's centre. Drawing, reading and both area functions take their geometry from
 * cellOrigin, so a change to the layout there reaches all of them. Nothing is kept between calls:
 * the picture's size alone fixes where the cells are, so a scaled or cropped picture may not read
 * back.
 */
#include "frame_stamp.h"

#include <algorithm>
#include <opencv2/imgproc.hpp>

namespace camera_stamp {

namespace {

// The row of cells fits the middle square of the frame; 16 pixels in a 640x480 frame, which
// lines up with JPEG's blocks.
constexpr int kCellsPerShortSide = 30;
constexpr int kMinCell = 8;
constexpr unsigned char kBlack = 0;
constexpr unsigned char kWhite = 255;
constexpr int kLightFrom = 128;

int cellSide(cv::Size size) {
  return std::max(kMinCell, std::min(size.width, size.height) / kCellsPerShortSide);
}

// Top-left of bit's cell; row 0 holds the number, row 1 its complement.
cv::Point cellOrigin(cv::Size size, int bit, int row) {
  // At 640x480 the side is 480 / 30 = 16 and the row starts at 320 - 24 * 16 / 2 = 128, with bit 0
  // leftmost.
  const int side = cellSide(size);
  const int first = size.width / 2 - kNumberBits * side / 2;
  return {first + bit * side, side * (1 + row)};
}

cv::Point cellCentre(cv::Size size, int bit, int row) {
  const int side = cellSide(size);
  return cellOrigin(size, bit, row) + cv::Point(side / 2, side / 2);
}

bool bitSet(std::uint32_t number, int bit) { return ((number >> bit) & 1U) != 0; }

bool isLight(const cv::Mat& picture, cv::Point at) {
  // A point outside the picture counts as dark, so a bit with both cells outside makes readNumber
  // return nothing.
  if (!cv::Rect(0, 0, picture.cols, picture.rows).contains(at)) {
    return false;
  }
  // The first three bytes of a pixel, in any order: a picture of 3- or 4-byte pixels.
  const uchar* pixel = picture.ptr(at.y) + static_cast<std::size_t>(at.x) * picture.elemSize();
  return (pixel[0] + pixel[1] + pixel[2]) / 3 >= kLightFrom;
}

}  // namespace

// At 640x480 red is at (480, 240) and blue at (320, 400); turned anticlockwise, red moves to (320,
// 80) and blue to (480, 240).
cv::Point redMark(cv::Size size) { return {size.width / 2 + size.height / 3, size.height / 2}; }
cv::Point blueMark(cv::Size size) { return {size.width / 2, size.height / 2 + size.height / 3}; }
int markHalfSide(cv::Size size) { return size.height / 10; }

cv::Mat stampedFrame(cv::Size size, std::uint32_t number) {
  cv::Mat frame(size, CV_8UC3, cv::Scalar::all(kBlack));
  const cv::Point half(markHalfSide(size), markHalfSide(size));
  cv::rectangle(frame, redMark(size) - half, redMark(size) + half, cv::Scalar(0, 0, 255),
                cv::FILLED);
  cv::rectangle(frame, blueMark(size) - half, blueMark(size) + half, cv::Scalar(255, 0, 0),
                cv::FILLED);
  drawNumber(frame, number);
  return frame;
}

// Paints dark cells as well as light ones, so a new number fully replaces the old one without
// redrawing the frame. Bits from kNumberBits up are dropped.
void drawNumber(cv::Mat& frame, std::uint32_t number) {
  const cv::Size size = frame.size();
  const int side = cellSide(size);
  for (int bit = 0; bit < kNumberBits; ++bit) {
    for (int row = 0; row < 2; ++row) {
      const bool light = bitSet(number, bit) != (row == 1);
      cv::rectangle(frame, cv::Rect(cellOrigin(size, bit, row), cv::Size(side, side)),
                    cv::Scalar::all(light ? kWhite : kBlack), cv::FILLED);
    }
  }
}

cv::Point turnedAnticlockwise(cv::Size size, cv::Point inFrame) {
  // (dx, dy) from the centre becomes (dy, -dx), y pointing down.
  const cv::Point centre(size.width / 2, size.height / 2);
  const cv::Point offset = inFrame - centre;
  return centre + cv::Point(offset.y, -offset.x);
}

std::optional<std::uint32_t> readNumber(const cv::Mat& picture, bool turned) {
  const cv::Size size = picture.size();
  std::uint32_t number = 0;
  for (int bit = 0; bit < kNumberBits; ++bit) {
    cv::Point centres[2] = {cellCentre(size, bit, 0), cellCentre(size, bit, 1)};
    if (turned) {
      for (cv::Point& centre : centres) {
        centre = turnedAnticlockwise(size, centre);
      }
    }
    const bool one = isLight(picture, centres[0]);
    // Equal cells cannot be a bit and its complement. With 5 above the complement of 6, bit 0 is
    // light in both rows, so the torn picture is rejected.
    if (one == isLight(picture, centres[1])) {
      return std::nullopt;
    }
    number |= static_cast<std::uint32_t>(one) << bit;
  }
  return number;
}

cv::Rect numberArea(cv::Size size) {
  const int side = cellSide(size);
  return {cellOrigin(size, 0, 0), cellOrigin(size, kNumberBits - 1, 1) + cv::Point(side, side)};
}

cv::Rect turnedNumberArea(cv::Size size) {
  const int side = cellSide(size);
  cv::Rect area;
  for (int bit : {0, kNumberBits - 1}) {
    for (int row : {0, 1}) {
      const cv::Point corner = cellOrigin(size, bit, row);
      // Turns the cell's first and last pixels, hence side - 1: the far corner used by numberArea
      // lies one past the cell. At 640x480 the result is 32 wide and 384 high, from (96, 49).
      for (const cv::Point& point : {corner, corner + cv::Point(side - 1, side - 1)}) {
        const cv::Rect one(turnedAnticlockwise(size, point), cv::Size(1, 1));
        area = area.empty() ? one : (area | one);
      }
    }
  }
  return area;
}

}  // namespace camera_stamp
