// The camera feed's thread on its own, without a camera: it never asks OpenCV for camera
// 0, and stop joins it.
#include "camera_feed.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Threads of this process, as the kernel lists them.
int threadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
  }
  return count;
}

// Longer than the pause between two tries to open camera 0.
constexpr milliseconds kSeveralTries = kReopenEvery * 3 / 2;

// On Linux camera 0 is read directly alone: OpenCV's capture would show what the driver flags
// as damaged.
TEST(CameraFeedStopTest, NeverOpensCameraZeroThroughOpenCvAndJoinsTheThread) {
  if (::access("/dev/video0", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /dev/video0 of its own; the test needs it free";
  }
  std::atomic<int> opens{0};
  const int threadsBefore = threadCount();
  cv::VideoCapture closed;
  CameraFeed feed(closed, [&](cv::VideoCapture&, int) {
    ++opens;
    return false;
  });
  EXPECT_EQ(threadCount(), threadsBefore + 1);
  cv::Mat frame;
  std::this_thread::sleep_for(kSeveralTries);
  EXPECT_EQ(feed.next(frame, milliseconds(0)), CameraNews::Closed);
  feed.stop();
  EXPECT_EQ(opens, 0) << "OpenCV was asked to open camera 0";
  EXPECT_EQ(threadCount(), threadsBefore) << "the feed's thread outlived stop";
}

}  // namespace
