#pragma once

#include <opencv2/core.hpp>
#include <optional>

// The part of the screen a window may take (without task bars and docks), as the window
// system says: Qt's available geometry of the primary screen, or Windows' work area. Nothing
// before the first window is made, or where it cannot be told.
std::optional<cv::Size> screenWorkArea();

// The size a picture is shown at in a work area of that size: the picture's own where it fits
// with the window's frame and both sliders, else scaled down to fit, its aspect kept.
cv::Size fittedPictureSize(cv::Size picture, cv::Size workArea);
