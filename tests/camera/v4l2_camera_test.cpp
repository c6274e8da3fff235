// The emulated camera itself, through a plain OpenCV V4L2 client (camera_client.cpp): the size
// a request gets, frames that carry the number their time stamp says, the buffer queue of a
// driver (a slow reader gets the oldest frames and the rest are dropped), and unplugging.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>

#include "camera_log.h"
#include "camera_run.h"
#include "child_process.h"

namespace {

using camera_stamp::CameraLog;
using camera_stamp::CameraSettings;
using support::Milliseconds;

constexpr Milliseconds kRunTimeout(30000);

struct Read {
  bool frame = false;
  long long number = -1;
  int width = 0;
  int height = 0;
  double stampMs = 0;
  double nowMs = 0;
};

std::vector<Read> parseReads(const std::string& output) {
  std::vector<Read> reads;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "frame") {
      Read read;
      read.frame = true;
      words >> read.number >> read.width >> read.height >> read.stampMs >> read.nowMs;
      reads.push_back(read);
    } else if (kind == "no") {
      reads.push_back(Read{});
    }
  }
  return reads;
}

class EmulatedCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/video0", F_OK) == 0) {
      GTEST_SKIP() << "this machine has a /dev/video0 of its own; the tests need it free";
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    camera.logPath =
        ::testing::TempDir() + "servo-cam-" + name + "-" + std::to_string(::getpid()) + ".txt";
  }
  void TearDown() override {
    if (!HasFailure()) {
      ::unlink(camera.logPath.c_str());
    }
  }

  // Runs the client to its end; its output.
  std::string runClient(const std::vector<std::string>& arguments) {
    support::ProcessOptions options;
    options.command = {CAMERA_CLIENT_BINARY};
    options.command.insert(options.command.end(), arguments.begin(), arguments.end());
    options = camera_stamp::withCamera(options, V4L2_CAMERA_LIBRARY, camera);
    support::Process client;
    const support::Outcome started = client.start(options);
    EXPECT_TRUE(started.ok) << started.reason;
    if (!started.ok) {
      return {};
    }
    EXPECT_EQ(client.waitForExit(kRunTimeout), std::optional<int>(0))
        << "stderr: " << client.errors().text();
    client.output().waitForEnd(kRunTimeout);
    return client.output().text();
  }

  CameraSettings camera;
};

// A frame's number is the tick its time stamp names.
void expectStampedWithItsTick(const Read& read, const CameraLog& log) {
  const double tick =
      (read.stampMs * 1e6 - static_cast<double>(log.epoch)) / static_cast<double>(log.period);
  EXPECT_NEAR(tick, static_cast<double>(read.number), 0.01);
}

// ------------------------------------------------------------------ sizes and formats

struct SizeCase {
  const char* name;
  const char* format;
  const char* offered;
  int askedWidth, askedHeight;
  int width, height;  // what the request gets: the least area that the two do not share
};

// Names the case in test listings instead of its bytes.
void PrintTo(const SizeCase& testCase, std::ostream* out) { *out << testCase.name; }

const SizeCase kSizeCases[] = {
    {"yuyv_exact", "YUYV", "640x480", 640, 480, 640, 480},
    {"mjpeg_exact", "MJPEG", "640x480", 640, 480, 640, 480},
    {"only_larger", "YUYV", "1280x720", 640, 480, 1280, 720},
    {"smaller_nearer", "MJPEG", "320x240,1280x720", 640, 480, 320, 240},
    {"widescreen_nearer", "YUYV", "800x600,640x360", 640, 480, 640, 360},
};

class EmulatedCameraSizeTest : public EmulatedCameraTest,
                               public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EmulatedCameraSizeTest, GivesTheNearestOfferedSizeWithNumberedFrames) {
  camera.format = GetParam().format;
  camera.sizes = GetParam().offered;
  const std::vector<Read> reads = parseReads(runClient(
      {std::to_string(GetParam().askedWidth), std::to_string(GetParam().askedHeight), "3", "0"}));
  const CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  ASSERT_EQ(reads.size(), 3u);
  for (const Read& read : reads) {
    ASSERT_TRUE(read.frame);
    EXPECT_EQ(read.width, GetParam().width);
    EXPECT_EQ(read.height, GetParam().height);
    ASSERT_GE(read.number, 0) << "the frame's number is unreadable";
    expectStampedWithItsTick(read, log);
  }
  EXPECT_TRUE(log.unanswered.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmulatedCameraSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the buffer queue

TEST_F(EmulatedCameraTest, ASlowReaderGetsTheOldestQueuedFramesAndTheRestAreDropped) {
  // 150 ms a read against 33 ms a frame: the queue fills and stays full.
  const std::vector<Read> reads = parseReads(runClient({"640", "480", "12", "150"}));
  const CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  ASSERT_EQ(reads.size(), 12u);
  ASSERT_FALSE(log.bufferCounts.empty());
  const unsigned buffers = log.bufferCounts.back();
  double lateFrames = 0;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_TRUE(reads[i].frame);
    expectStampedWithItsTick(reads[i], log);
    if (i > 0) {
      EXPECT_GT(reads[i].number, reads[i - 1].number) << "frames out of order";
    }
    if (i >= reads.size() / 2) {
      lateFrames = std::max(
          lateFrames, (reads[i].nowMs - reads[i].stampMs) * 1e6 / static_cast<double>(log.period));
    }
  }
  // Once full, each read takes the oldest frame of the queue: as many frames late as the
  // buffers the driver holds.
  EXPECT_GE(lateFrames, buffers - 2.0);
  EXPECT_FALSE(log.dropped.empty()) << "a full queue must drop frames";
  // Every tick of the stream is filled or dropped, never both.
  std::vector<std::uint32_t> ticks = log.filled;
  ticks.insert(ticks.end(), log.dropped.begin(), log.dropped.end());
  std::sort(ticks.begin(), ticks.end());
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i], ticks[i - 1] + 1) << "tick " << ticks[i - 1] + 1;
  }
}

// ------------------------------------------------------------------ unplugging

TEST_F(EmulatedCameraTest, AnUnpluggedCameraFailsItsReaderAndOpensAgainOnlyOncePluggedBack) {
  camera.unplugAfterMs = 1000;
  camera.replugAfterMs = 1000;
  const std::vector<Read> reads = parseReads(runClient({"640", "480", "40", "50", "reopen"}));
  const CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  EXPECT_EQ(log.unplugs, 1);
  EXPECT_EQ(log.replugs, 1);
  const auto lost =
      std::find_if(reads.begin(), reads.end(), [](const Read& read) { return !read.frame; });
  ASSERT_NE(lost, reads.end()) << "the unplug went unnoticed";
  ASSERT_NE(lost, reads.begin()) << "no frame before the unplug";
  const auto back = std::find_if(lost, reads.end(), [](const Read& read) { return read.frame; });
  ASSERT_NE(back, reads.end()) << "no frame after plugging back";
  const double pluggedBackMs = (static_cast<double>(log.epoch) + 2000e6) / 1e6;
  EXPECT_GE(back->stampMs, pluggedBackMs) << "a frame came while the camera was away";
  EXPECT_GE(back->number, 0);
}

}  // namespace
