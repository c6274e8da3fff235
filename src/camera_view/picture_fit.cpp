#include <algorithm>
#include <cmath>

#include "screen_area.h"

namespace {

// What the window takes beside its picture: the frame a window manager draws around it, its
// title bar, and the two sliders under the picture (about 25 pixels each).
const cv::Size kWindowExtras(16, 100);

}  // namespace

cv::Size fittedPictureSize(cv::Size picture, cv::Size workArea) {
  const cv::Size room = workArea - kWindowExtras;
  if (picture.width <= 0 || picture.height <= 0 || room.width <= 0 || room.height <= 0 ||
      (picture.width <= room.width && picture.height <= room.height)) {
    return picture;
  }
  const double scale = std::min(static_cast<double>(room.width) / picture.width,
                                static_cast<double>(room.height) / picture.height);
  return {std::max(1, static_cast<int>(std::floor(picture.width * scale))),
          std::max(1, static_cast<int>(std::floor(picture.height * scale)))};
}
