// The camera feed's thread on its own, without a camera: stop joins it, whatever it is doing.
#include "camera_feed.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using std::chrono::milliseconds;

// Whether the thread with this id is still one of this process's, as the kernel lists them.
// The feed's own thread is asked about, not a count: a sanitizer's threads come and go.
bool threadAlive(pid_t id) {
  return ::access(("/proc/self/task/" + std::to_string(id)).c_str(), F_OK) == 0;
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
  std::atomic<pid_t> opener{0};
  cv::VideoCapture closed;
  CameraFeed feed(closed, [&](cv::VideoCapture&, int) {
    opener = static_cast<pid_t>(::syscall(SYS_gettid));
    ++opensStarted;
    std::this_thread::sleep_for(kSlowOpen);
    ++opensEnded;
    return false;
  });
  cv::Mat frame;
  for (int look = 0; look < kLooksForTheOpen && opensStarted == 0; ++look) {
    feed.next(frame, milliseconds(10));
  }
  ASSERT_EQ(opensStarted, 1) << "the feed did not try to open the camera at once";
  ASSERT_NE(opener, static_cast<pid_t>(::syscall(SYS_gettid))) << "opened on the caller's thread";
  ASSERT_TRUE(threadAlive(opener));
  feed.stop();
  EXPECT_EQ(opensEnded, opensStarted) << "stop returned while the thread was inside an open";
  EXPECT_FALSE(threadAlive(opener)) << "the feed's thread outlived stop";
}

}  // namespace
