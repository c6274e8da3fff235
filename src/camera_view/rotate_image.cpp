#include "rotate_image.h"

#include <opencv2/imgproc.hpp>

void rotateImage(cv::Mat& image, double angleDegrees) {
  // Integer halves, so odd sizes turn about the same pixel as the even size
  // below them.
  const cv::Point2f centre(static_cast<float>(image.cols / 2), static_cast<float>(image.rows / 2));
  // The warp runs on the matrix at 32-bit precision.
  const cv::Matx23f rotation = cv::getRotationMatrix2D_(centre, angleDegrees, 1.0);

  cv::Mat rotated(image.size(), image.type());
  // Warping into a separate image keeps every output pixel computed from the
  // unrotated input.
  cv::warpAffine(image, rotated, rotation, image.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  rotated.copyTo(image);
}
