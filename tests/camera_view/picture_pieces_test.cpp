// The pure pieces of showing a camera's picture: a driver's buffer in each pixel format turned
// into BGR or refused when it holds no whole picture, JPEG images decoded without a word on
// stderr, and the size a picture too large for the screen is shown at.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <string>
#include <vector>

#include "camera_picture.h"
#include "jpeg_picture.h"
#include "picture_fit.h"

namespace {

const cv::Size kFrame(64, 48);
// Left half red, right half blue: a swap of red and blue, or of the halves, shows.
cv::Mat twoColourFrame() {
  cv::Mat frame(kFrame, CV_8UC3, cv::Scalar(255, 0, 0));
  frame(cv::Rect(0, 0, kFrame.width / 2, kFrame.height)).setTo(cv::Scalar(0, 0, 255));
  return frame;
}

// The frame as a driver sends it in fourcc, packed rows.
std::vector<unsigned char> packed(const cv::Mat& frame, std::uint32_t fourcc) {
  cv::Mat out;
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: {
      cv::Mat yuv;
      cv::cvtColor(frame, yuv, cv::COLOR_BGR2YUV);
      out.create(frame.rows, frame.cols, CV_8UC2);
      for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < frame.cols; x += 2) {
          const cv::Vec3b a = yuv.at<cv::Vec3b>(y, x);
          const cv::Vec3b b = yuv.at<cv::Vec3b>(y, x + 1);
          out.at<cv::Vec2b>(y, x) = {a[0], static_cast<uchar>((a[1] + b[1]) / 2)};
          out.at<cv::Vec2b>(y, x + 1) = {b[0], static_cast<uchar>((a[2] + b[2]) / 2)};
        }
      }
      break;
    }
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420: {
      cv::cvtColor(frame, out, cv::COLOR_BGR2YUV_I420);
      if (fourcc == V4L2_PIX_FMT_NV12) {
        cv::Mat nv12 = out.clone();
        const int luma = frame.rows * frame.cols;
        const int quarter = luma / 4;
        for (int i = 0; i < quarter; ++i) {
          nv12.data[luma + 2 * i] = out.data[luma + i];
          nv12.data[luma + 2 * i + 1] = out.data[luma + quarter + i];
        }
        out = nv12;
      }
      break;
    }
    case V4L2_PIX_FMT_RGB24:
      cv::cvtColor(frame, out, cv::COLOR_BGR2RGB);
      break;
    case V4L2_PIX_FMT_BGR24:
      out = frame.clone();
      break;
    case V4L2_PIX_FMT_GREY:
      cv::cvtColor(frame, out, cv::COLOR_BGR2GRAY);
      break;
    default: {
      std::vector<unsigned char> jpeg;
      cv::imencode(".jpg", frame, jpeg);
      return jpeg;
    }
  }
  return {out.datastart, out.dataend};
}

struct FormatCase {
  const char* name;
  std::uint32_t fourcc;
  bool inColour;
};

void PrintTo(const FormatCase& testCase, std::ostream* out) { *out << testCase.name; }

const FormatCase kFormatCases[] = {
    {"yuyv", V4L2_PIX_FMT_YUYV, true},   {"mjpeg", V4L2_PIX_FMT_MJPEG, true},
    {"nv12", V4L2_PIX_FMT_NV12, true},   {"yu12", V4L2_PIX_FMT_YUV420, true},
    {"rgb24", V4L2_PIX_FMT_RGB24, true}, {"bgr24", V4L2_PIX_FMT_BGR24, true},
    {"grey", V4L2_PIX_FMT_GREY, false},
};

class BufferFormatTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  PictureLayout layout() const {
    PictureLayout result;
    result.fourcc = GetParam().fourcc;
    result.size = kFrame;
    result.bytesPerLine = packedRowBytes(result.fourcc, kFrame.width);
    return result;
  }
};

TEST_P(BufferFormatTest, AWholeBufferIsThePictureInItsColours) {
  const std::vector<unsigned char> bytes = packed(twoColourFrame(), GetParam().fourcc);
  ASSERT_TRUE(isReadableLayout(layout()));
  cv::Mat bgr;
  ASSERT_TRUE(bufferToPicture(layout(), bytes.data(), bytes.size(), bgr));
  ASSERT_EQ(bgr.size(), kFrame);
  ASSERT_EQ(bgr.type(), CV_8UC3);
  const cv::Vec3b left = bgr.at<cv::Vec3b>(kFrame.height / 2, kFrame.width / 4);
  const cv::Vec3b right = bgr.at<cv::Vec3b>(kFrame.height / 2, kFrame.width * 3 / 4);
  if (GetParam().inColour) {
    EXPECT_GT(left[2], 180) << "left is not red";
    EXPECT_LT(left[0], 80) << "left is not red";
    EXPECT_GT(right[0], 180) << "right is not blue";
    EXPECT_LT(right[2], 80) << "right is not blue";
  } else {
    EXPECT_EQ(left[0], left[2]);
    EXPECT_NE(left[0], right[0]);
  }
}

TEST_P(BufferFormatTest, ABufferCutShortOrEmptyIsNoPicture) {
  const std::vector<unsigned char> bytes = packed(twoColourFrame(), GetParam().fourcc);
  cv::Mat bgr;
  for (const std::size_t used :
       {std::size_t{0}, bytes.size() / 4, bytes.size() * 3 / 5, bytes.size() - 3}) {
    EXPECT_FALSE(bufferToPicture(layout(), bytes.data(), used, bgr)) << used << " bytes used";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BufferFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferLayoutTest, LayoutsThatCannotBeReadAreRefused) {
  const PictureLayout refused[] = {
      {V4L2_PIX_FMT_UYVY, kFrame, 128},           // a format not taken
      {V4L2_PIX_FMT_YUYV, kFrame, 64},            // rows shorter than their pixels
      {V4L2_PIX_FMT_YUV420, kFrame, 80},          // padded planar rows
      {V4L2_PIX_FMT_NV12, cv::Size(63, 48), 63},  // odd width for 4:2:0
      {V4L2_PIX_FMT_YUYV, cv::Size(0, 48), 0},    // no size
  };
  for (const PictureLayout& layout : refused) {
    EXPECT_FALSE(isReadableLayout(layout)) << layout.fourcc << " " << layout.size;
  }
  // Padded rows of packed formats are read at the driver's pitch.
  EXPECT_TRUE(isReadableLayout({V4L2_PIX_FMT_YUYV, kFrame, 256}));
}

// What libjpeg would print for a camera's damaged or padded image stays off stderr.
TEST(QuietJpegTest, DamagedImagesAreRefusedAndPaddedOnesShownWithoutAWord) {
  std::vector<unsigned char> whole;
  cv::Mat noise(kFrame, CV_8UC3);
  cv::randu(noise, 0, 255);
  cv::imencode(".jpg", noise, whole);
  std::vector<unsigned char> padded = whole;
  padded.insert(padded.end() - 2, 16, 0);
  std::vector<unsigned char> cut(whole.begin(), whole.begin() + whole.size() / 2);
  cut.insert(cut.end(), {0xFF, 0xD9});  // ends as a whole image would
  std::vector<unsigned char> garbled = whole;
  for (std::size_t i = whole.size() / 3; i < whole.size() / 2; ++i) {
    garbled[i] = static_cast<unsigned char>(i * 7);
  }
  struct Case {
    const char* name;
    const std::vector<unsigned char>& bytes;
    bool shown;
  };
  const Case cases[] = {{"whole", whole, true}, {"padded", padded, true}, {"cut", cut, false}};
  cv::Mat bgr;
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    EXPECT_EQ(decodeJpegQuietly(c.bytes.data(), c.bytes.size(), bgr), c.shown) << c.name;
  }
  decodeJpegQuietly(garbled.data(), garbled.size(), bgr);  // shown or not, but quietly
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PictureFitTest, APictureLargerThanTheScreenIsScaledDownWithItsAspect) {
  struct Case {
    cv::Size picture;
    cv::Size workArea;
    cv::Size shown;
  };
  const Case cases[] = {
      {{640, 480}, {1024, 600}, {640, 480}},  // fits: as it comes
      {{640, 480}, {2560, 1024}, {640, 480}},
      {{1920, 1080}, {1366, 768}, {1187, 668}},  // the height limits
      {{1920, 1080}, {1920, 1080}, {1742, 980}},
      {{1280, 720}, {1366, 768}, {1187, 668}},
      {{1920, 400}, {1366, 768}, {1350, 281}},  // the width limits
      {{480, 640}, {64, 64}, {1, 1}},           // no room under it: as small as it gets
      {{640, 480}, {10, 10}, {1, 1}},
      {{640, 480}, {17, 700}, {1, 1}},  // one column beside the frame
      {{640, 480}, {116, 700}, {100, 75}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fittedPictureSize(c.picture, c.workArea), c.shown)
        << c.picture << " in " << c.workArea;
  }
}

TEST(PictureFitTest, AScreenWithoutRoomForTheFrameAndSlidersIsSaidToBeTooSmall) {
  EXPECT_EQ(tooSmallScreenLine({64, 64}),
            "[!] the screen is too small for the window: its frame and sliders need 17x101 "
            "pixels, the screen has 64x64 free\n");
  EXPECT_NE(tooSmallScreenLine({2560, 100}), "");
  EXPECT_NE(tooSmallScreenLine({16, 1024}), "");
  EXPECT_EQ(tooSmallScreenLine({17, 101}), "");
  EXPECT_EQ(tooSmallScreenLine({1366, 768}), "");
}

TEST(PictureFitTest, AWindowGrownPastTheScreensEdgeGoesBackOntoIt) {
  const cv::Rect workArea(0, 24, 1366, 744);  // under a top panel
  struct Case {
    cv::Point pictureAt;
    cv::Size shown;
    std::optional<cv::Point> movedTo;
  };
  const Case cases[] = {
      {{0, 48}, {640, 480}, std::nullopt},  // fits where it is
      {{363, 144}, {640, 480}, std::nullopt},
      {{179, 69}, {1187, 668}, cv::Point(0, 24)},  // placed for 640x480, grown
      {{0, 10}, {640, 480}, cv::Point(0, 24)},     // under the panel
      {{-5, 48}, {640, 480}, cv::Point(0, 24)},
      {{800, 48}, {640, 480}, cv::Point(0, 24)},  // past the right edge
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowPlaceWithin(workArea, c.pictureAt, c.shown), c.movedTo)
        << c.pictureAt << " " << c.shown;
  }
}

}  // namespace
