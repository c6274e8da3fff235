#include "picture_fit.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// What the window takes beside its picture: the frame a window manager draws around it, its
// title bar, and the two sliders under the picture (about 25 pixels each).
const cv::Size kWindowExtras(16, 100);
// Of that, what lies right of and under the picture: a border, and the sliders.
const cv::Size kRightAndUnder(8, 58);

}  // namespace

cv::Size fittedPictureSize(cv::Size picture, cv::Size workArea) {
  // Where the frame and sliders alone take the screen, the picture is as small as it gets.
  const cv::Size room(std::max(1, workArea.width - kWindowExtras.width),
                      std::max(1, workArea.height - kWindowExtras.height));
  if (picture.width <= 0 || picture.height <= 0 ||
      (picture.width <= room.width && picture.height <= room.height)) {
    return picture;
  }
  const double scale = std::min(static_cast<double>(room.width) / picture.width,
                                static_cast<double>(room.height) / picture.height);
  return {std::max(1, static_cast<int>(std::floor(picture.width * scale))),
          std::max(1, static_cast<int>(std::floor(picture.height * scale)))};
}

std::optional<cv::Point> windowPlaceWithin(const cv::Rect& workArea, cv::Point pictureAt,
                                           cv::Size shown) {
  const cv::Point end = pictureAt + cv::Point(shown.width + kRightAndUnder.width,
                                              shown.height + kRightAndUnder.height);
  const cv::Point areaEnd = workArea.br();
  if (workArea.empty() || (pictureAt.x >= workArea.x && pictureAt.y >= workArea.y &&
                           end.x <= areaEnd.x && end.y <= areaEnd.y)) {
    return std::nullopt;
  }
  return workArea.tl();
}

std::string tooSmallScreenLine(cv::Size workArea) {
  const cv::Size needed = kWindowExtras + cv::Size(1, 1);
  if (workArea.width >= needed.width && workArea.height >= needed.height) {
    return "";
  }
  return "[!] the screen is too small for the window: its frame and sliders need " +
         std::to_string(needed.width) + "x" + std::to_string(needed.height) +
         " pixels, the screen has " + std::to_string(workArea.width) + "x" +
         std::to_string(workArea.height) + " free\n";
}
