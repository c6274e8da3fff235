// The camera feed's thread on its own, without a camera: stop joins it, whatever it is doing.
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

// An open that takes long, as OpenCV's can while a camera wakes up.
constexpr milliseconds kSlowOpen(1500);
constexpr int kLooksForTheOpen = 500;

TEST(CameraFeedStopTest, JoinsTheThreadEvenWhileAnOpenIsUnderWay) {
  if (::access("/dev/video0", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a /dev/video0 of its own; the test needs it free";
  }
  std::atomic<int> opensStarted{0};
  std::atomic<int> opensEnded{0};
  const int threadsBefore = threadCount();
  cv::VideoCapture closed;
  CameraFeed feed(closed, [&](cv::VideoCapture&, int) {
    ++opensStarted;
    std::this_thread::sleep_for(kSlowOpen);
    ++opensEnded;
    return false;
  });
  EXPECT_EQ(threadCount(), threadsBefore + 1);
  cv::Mat frame;
  for (int look = 0; look < kLooksForTheOpen && opensStarted == 0; ++look) {
    feed.next(frame, milliseconds(10));
  }
  ASSERT_EQ(opensStarted, 1) << "the feed did not try to open the camera at once";
  feed.stop();
  EXPECT_EQ(opensEnded, opensStarted) << "stop returned while the thread was inside an open";
  EXPECT_EQ(threadCount(), threadsBefore) << "the feed's thread outlived stop";
}

}  // namespace
