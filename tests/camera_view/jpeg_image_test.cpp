// Telling whole undecoded JPEG images from cut ones, and giving back the end that OpenCV's
// raw V4L2 mode drops when it keeps the length of the image before.
#include "jpeg_image.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <vector>

namespace {

// A real image, as a camera's JPEG encoder makes one, with padding zeros after it, of a length
// that is a multiple of four, as the longer image of OpenCV's case is.
cv::Mat encodedImage(int padding = 0) {
  cv::Mat picture(48, 64, CV_8UC3);
  std::vector<uchar> bytes;
  cv::RNG noise(1);
  do {
    noise.fill(picture, cv::RNG::UNIFORM, 0, 256);
    cv::imencode(".jpg", picture, bytes);
  } while ((bytes.size() + static_cast<std::size_t>(padding)) % 4 != 0);
  bytes.resize(bytes.size() + static_cast<std::size_t>(padding), 0);
  return cv::Mat(bytes, true).reshape(1, 1);
}

cv::Mat firstBytes(const cv::Mat& image, int count) { return image.colRange(0, count).clone(); }

TEST(WholeJpeg, TellsAWholeImageFromOneCutOrPaddedOrForeign) {
  const cv::Mat image = encodedImage();
  EXPECT_TRUE(isWholeJpeg(image));
  cv::Mat padded;
  cv::hconcat(image, cv::Mat::zeros(1, 7, CV_8UC1), padded);
  EXPECT_TRUE(isWholeJpeg(padded));
  EXPECT_FALSE(isWholeJpeg(firstBytes(image, image.cols - 1)));
  EXPECT_FALSE(isWholeJpeg(firstBytes(image, image.cols / 4)));
  EXPECT_FALSE(isWholeJpeg(cv::Mat::zeros(1, 100, CV_8UC1)));
  EXPECT_FALSE(isWholeJpeg(cv::Mat()));
}

struct MendCase {
  const char* name;
  int padding;        // zeros after the end marker
  int lost;           // bytes at the image's end that did not come
  int previousBytes;  // the image before, as bytes more than the whole image (negative: fewer)
  bool mended;
};

void PrintTo(const MendCase& testCase, std::ostream* out) { *out << testCase.name; }

// OpenCV's cut: the image arrives at the length of the image before, which was up to three
// bytes shorter.
const MendCase kMendCases[] = {
    {"half_the_end_marker_lost", 0, 1, -1, true},
    {"the_end_marker_lost", 0, 2, -2, true},
    {"the_end_marker_and_padding_lost", 1, 3, -3, false},  // as the next case would look
    {"the_end_marker_and_a_data_byte_lost", 0, 3, -3, false},
    {"half_the_end_marker_and_padding_lost", 2, 3, -3, true},
    {"cut_to_another_length_than_before", 0, 2, -1, false},
    {"cut_short_by_the_camera", 0, 40, 0, false},
    {"cut_short_by_the_camera_to_the_length_before", 0, 40, -40, false},
};

class MendJpeg : public ::testing::TestWithParam<MendCase> {};

TEST_P(MendJpeg, GivesTheEndBackOnlyToAnImageCutToTheLengthBefore) {
  const MendCase& c = GetParam();
  const cv::Mat image = encodedImage(c.padding);
  cv::Mat cut = firstBytes(image, image.cols - c.lost);
  const auto previousBytes = static_cast<std::size_t>(image.cols + c.previousBytes);
  EXPECT_EQ(mendCutByPreviousLength(cut, previousBytes), c.mended);
  if (c.mended) {
    EXPECT_TRUE(isWholeJpeg(cut));
    EXPECT_EQ(cv::imdecode(cut, cv::IMREAD_COLOR).size(), cv::Size(64, 48));
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, MendJpeg, ::testing::ValuesIn(kMendCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MendJpegAlone, LeavesAWholeImageAndOneOfAFourByteLength) {
  cv::Mat whole = encodedImage();
  EXPECT_FALSE(mendCutByPreviousLength(whole, whole.total()));
  const cv::Mat image = encodedImage();
  cv::Mat cut = firstBytes(image, image.cols - 4);
  EXPECT_FALSE(mendCutByPreviousLength(cut, cut.total()));
}

}  // namespace
