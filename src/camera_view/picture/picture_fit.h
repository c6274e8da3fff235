#pragma once

#include <opencv2/core.hpp>
#include <optional>
#include <string>

// The size a picture is shown at in a work area of that size: the picture's own where it fits
// with the window's frame and both sliders, else scaled down to fit, its aspect kept; where
// the frame and sliders alone take the area, as small as it gets.
cv::Size fittedPictureSize(cv::Size picture, cv::Size workArea);

// The line for standard error when a work area of that size cannot hold the window's frame and
// sliders beside even the smallest picture; empty when it can.
std::string tooSmallScreenLine(cv::Size workArea);

// Where to move the window so that a picture shown at that size, its top-left corner at
// pictureAt on the screen, lies in the work area with the window's frame and sliders: the work
// area's top-left corner where it does not fit as placed (a window placed for a smaller
// picture grows past the screen's edge), nothing where it does.
std::optional<cv::Point> windowPlaceWithin(const cv::Rect& workArea, cv::Point pictureAt,
                                           cv::Size shown);
