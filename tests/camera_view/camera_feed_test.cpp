// The camera feed's thread on its own, without a camera: it never asks OpenCV for camera
// 0, and stop joins it.
#include "camera_feed.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <set>
#include <thread>

#include "opencv_capture.h"

namespace {

using std::chrono::milliseconds;

// The ids of this process's threads, as the kernel lists them.
std::set<pid_t> threadIds() {
  std::set<pid_t> ids;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') {
        ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
      }
    }
    ::closedir(tasks);
  }
  return ids;
}

// The threads that came since before: the feed's own, asked about by id rather than by a
// count, since a sanitizer's threads come and go.
std::set<pid_t> threadsSince(const std::set<pid_t>& before) {
  std::set<pid_t> now = threadIds();
  std::set<pid_t> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::inserter(added, added.end()));
  return added;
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
  const std::set<pid_t> before = threadIds();
  cv::VideoCapture closed;
  OpenCvCapture reader(closed, [&](cv::VideoCapture&, int) {
    ++opens;
    return false;
  });
  CameraFeed feed(&reader);
  const std::set<pid_t> feedThreads = threadsSince(before);
  EXPECT_FALSE(feedThreads.empty()) << "the feed started no thread";
  cv::Mat frame;
  std::this_thread::sleep_for(kSeveralTries);
  EXPECT_EQ(feed.next(frame, milliseconds(0)), CameraNews::Closed);
  feed.stop();
  EXPECT_EQ(opens, 0) << "OpenCV was asked to open camera 0";
  for (const pid_t id : feedThreads) {
    EXPECT_NE(threadIds().count(id), 1u) << "the feed's thread " << id << " outlived stop";
  }
}

}  // namespace
