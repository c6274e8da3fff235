#pragma once

// The turn of every picture shown: a quarter turn anticlockwise (rotateImage's sense).
inline constexpr double kPictureTurnDegrees = 90.0;
