// The camera feed's thread on its own, without a camera: it never asks OpenCV for camera
// 0, and stop joins it.
#include "camera_feed.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
