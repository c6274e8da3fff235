// The camera feed's thread on its own, without a camera: it never asks OpenCV for camera
// 0, stop joins it, and a reader's frames come turned and in R, G, B as the V4L2 path's.
#include "camera_feed.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>

#include "deadline.h"
#include "opencv_capture.h"

namespace {

using std::chrono::milliseconds;

// Whether the thread with this id is still one of this process's, as the kernel lists them.
// The feed's own thread is asked about, not a count: a sanitizer's threads, or qemu's, come and
// go.
bool threadAlive(pid_t id) {
  return ::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
}

// How long a joined thread may still be listed: under qemu-user the join returns before the
// host thread ends; natively the thread is gone once joined.
#ifdef SERVO_CAM_UNDER_EMULATOR
constexpr milliseconds kThreadEnd(1000);
#else
constexpr milliseconds kThreadEnd(0);
#endif

// Longer than the pause between two tries to open camera 0.
constexpr milliseconds kSeveralTries = kReopenEvery * 3 / 2;

// On Linux camera 0 is read directly alone: OpenCV's capture would show what the driver flags
// as damaged.
TEST(CameraFeedStopTest, NeverOpensCameraZeroThroughOpenCvAndJoinsTheThread) {
  if (::access("/dev/video0", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /dev/video0 of its own; the test needs it free";
  }
  std::atomic<int> opens{0};
  std::atomic<pid_t> feedThread{0};
  cv::VideoCapture closed;
  OpenCvCapture reader(closed, [&](cv::VideoCapture&, int) {
    ++opens;
    return false;
  });
  // The feed's thread says that camera 0 is closed, once, from itself.
  CameraFeed feed(&reader, [&] { feedThread = static_cast<pid_t>(::syscall(SYS_gettid)); });
  cv::Mat frame;
  std::this_thread::sleep_for(kSeveralTries);
  EXPECT_EQ(feed.next(frame, milliseconds(0)), CameraNews::Closed);
  feed.stop();
  EXPECT_EQ(opens, 0) << "OpenCV was asked to open camera 0";
  ASSERT_NE(feedThread, 0) << "the feed's thread never told of the closed camera";
  EXPECT_TRUE(support::waitUntil([&] { return !threadAlive(feedThread); }, kThreadEnd))
      << "the feed's thread outlived stop";
}

// A frame red on its left half and blue on its right, B, G, R as OpenCV writes it, in a video
// file; turned a quarter anticlockwise the blue is on top. Each frame from the feed is R, G, B:
// its first byte is the red one.
TEST(CameraFeedReaderTest, AReadersFramesComeTurnedInRgb) {
  if (::access("/dev/video0", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /dev/video0 of its own; the test needs it free";
  }
  const cv::Size size(64, 48);
  cv::Mat written(size, CV_8UC3, cv::Scalar(0, 0, 255));
  written.colRange(size.width / 2, size.width).setTo(cv::Scalar(255, 0, 0));
  const std::string path =
      ::testing::TempDir() + "servo-cam-feed-" + std::to_string(::getpid()) + ".avi";
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, size);
    if (!writer.isOpened()) {
      GTEST_SKIP() << "OpenCV cannot write an MJPG video here";
    }
    for (int i = 0; i < 10; ++i) {
      writer.write(written);
    }
  }
  cv::VideoCapture video(path);
  ::unlink(path.c_str());
  OpenCvCapture reader(video, [](cv::VideoCapture&, int) { return false; });  // no camera
  CameraFeed feed(&reader);
  cv::Mat frame;
  const CameraNews news = feed.next(frame, milliseconds(5000));
  feed.stop();
  ASSERT_EQ(news, CameraNews::Frame);
  ASSERT_EQ(frame.size(), size);
  ASSERT_EQ(frame.type(), CV_8UC3);
  const cv::Point centre(size.width / 2, size.height / 2);
  const cv::Vec3b above = frame.at<cv::Vec3b>(centre - cv::Point(0, 10));
  const cv::Vec3b below = frame.at<cv::Vec3b>(centre + cv::Point(0, 10));
  EXPECT_TRUE(above[2] > 200 && above[0] < 50) << "above the centre: " << above << ", not blue";
  EXPECT_TRUE(below[0] > 200 && below[2] < 50) << "below the centre: " << below << ", not red";
}

}  // namespace
