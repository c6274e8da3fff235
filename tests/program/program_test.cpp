// The built servo-cam, run as a user would: on a virtual display, with its serial port a pty
// seen through a private /dev, driven with xdotool.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <thread>

#include "harness.h"

namespace {

using harness::Clock;
using harness::Milliseconds;

constexpr const char* kTryLine = "[i] try to open COM-port 19\n";
constexpr const char* kOkLine = "[i] ok\n";
constexpr const char* kNoFrameLine = "[!] camera 0 delivered no frame\n";
constexpr const char* kWindowPattern = "^capture$";

constexpr Milliseconds kSettlePause(2000);
// Reader threads may see a line a little after it was written.
constexpr Milliseconds kReadSlack(50);
constexpr Milliseconds kFramePause(100);
constexpr Milliseconds kTimerSlack(10);
constexpr Milliseconds kStartTimeout(20000);
constexpr Milliseconds kExitTimeout(15000);
constexpr Milliseconds kKeyGrace(400);
// Frames come at least 100 ms apart, so this much silence means a drag is over.
constexpr Milliseconds kQuietAfterDrag(500);
constexpr Milliseconds kDragTimeout(10000);
constexpr Milliseconds kPaintTimeout(3000);

constexpr unsigned char kCommandA = 0xE7;
constexpr unsigned char kCommandF = 0xE8;
constexpr int kSliderMax = 180;
constexpr int kDragSteps = 6;
constexpr int kPastWindowEdge = 40;

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<Milliseconds>(to - from).count();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "import"}) {
      if (const harness::Outcome available = harness::toolAvailable(tool); !available.ok) {
        GTEST_SKIP() << available.reason;
      }
    }
    if (const harness::Outcome supported = harness::privateDevSupported(); !supported.ok) {
      GTEST_SKIP() << supported.reason;
    }
    if (const harness::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
  }

  harness::Outcome startProgram(const std::string& serialDevice) {
    harness::ProcessOptions options;
    options.command = {SERVO_CAM_BINARY};
    options.display = display.name();
    // No camera exists here; probing USB for one through libgphoto2 only leaks inside it.
    options.environment = {"QT_QPA_PLATFORM=xcb", "OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0"};
    options.privateDev = true;
    options.serialDevice = serialDevice;
    return program.start(options);
  }

  // Starts the program on a fresh pty and waits until it is connected and its loop runs.
  void startConnected() {
    ASSERT_TRUE(port.open().ok);
    port.startReading();
    const harness::Outcome started = startProgram(port.slavePath());
    ASSERT_TRUE(started.ok) << started.reason;

    const auto tryAt = program.output().waitFor(kTryLine, kStartTimeout);
    const auto okAt = program.output().waitFor(std::string(kTryLine) + kOkLine, kStartTimeout);
    ASSERT_TRUE(tryAt && okAt) << "stdout: " << program.output().text();
    EXPECT_GE(millisecondsBetween(*tryAt, *okAt), (kSettlePause - kReadSlack).count())
        << "the link must pause for the device's reset before reporting ok";
    // From here on only the program holds the slave, so its close shows as a hang-up.
    port.closeSlave();
    char hostLink[256] = {};
    (void)!::readlink("/dev/ttyS18", hostLink, sizeof hostLink - 1);
    EXPECT_NE(hostLink, port.slavePath()) << "the pty was linked into the machine's own /dev";

    const auto found = harness::waitForWindow(display.name(), kWindowPattern, kStartTimeout);
    ASSERT_TRUE(found) << "no window \"capture\" appeared";
    window = *found;
    ASSERT_TRUE(program.errors().waitFor(kNoFrameLine, kStartTimeout))
        << "the loop never ran; stderr: " << program.errors().text();
  }

  void endWithEscape() {
    ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
    EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0))
        << "stderr: " << program.errors().text();
    EXPECT_EQ(program.output().text(), std::string(kTryLine) + kOkLine);
    EXPECT_EQ(occurrences(program.errors().text(), kNoFrameLine), 1u);
  }

  harness::VirtualDisplay display;
  harness::PseudoTerminal port;
  harness::Process program;
  harness::WindowId window = 0;
};

TEST_F(ProgramRunTest, WithoutTheDeviceReportsItAndFailsAtOnce) {
  const harness::Outcome started = startProgram("");
  ASSERT_TRUE(started.ok) << started.reason;

  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(1));
  ASSERT_TRUE(program.output().waitForEnd(kExitTimeout));
  const std::string failure =
      "ERROR: Handle was not attached. Reason: /dev/ttyS18 not available.\n"
      "[!] Error open COM-port!\n";
  EXPECT_EQ(program.output().text(), kTryLine + failure);

  const auto tryAt = program.output().waitFor(kTryLine, Milliseconds(0));
  const auto failedAt = program.output().waitFor(failure, Milliseconds(0));
  ASSERT_TRUE(tryAt && failedAt);
  EXPECT_LT(millisecondsBetween(*tryAt, *failedAt), kSettlePause.count())
      << "a failed open must not take the settle pause";
  EXPECT_EQ(program.errors().text().find(kNoFrameLine), std::string::npos)
      << "the capture loop ran although the port did not open";
}

TEST_F(ProgramRunTest, OnlyEscapeEndsItAndThePortIsClosed) {
  ASSERT_NO_FATAL_FAILURE(startConnected());

  ASSERT_TRUE(harness::pressKey(display.name(), window, "a"));
  EXPECT_FALSE(program.exitWithin(kKeyGrace)) << "a key other than Escape ended the program";
  EXPECT_TRUE(program.running());
  EXPECT_EQ(port.far().text(), "") << "bytes reached the port before any slider moved";

  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  ASSERT_TRUE(port.far().waitForEnd(kExitTimeout)) << "the far end saw no hang-up";
  EXPECT_EQ(port.far().endError(), EIO);
  EXPECT_EQ(port.far().text(), "");
}

// ------------------------------------------------------------------ sliders

struct ReceivedFrame {
  Clock::time_point at;
  unsigned char command = 0;
  int value = 0;
};

// Splits what the far end received into channel frames; fails on anything that is not whole
// frames of a known command with two 7-bit data bytes.
::testing::AssertionResult parseFrames(const std::vector<harness::TimedChunk>& chunks,
                                       std::vector<ReceivedFrame>& frames) {
  std::vector<std::pair<Clock::time_point, unsigned char>> bytes;
  for (const harness::TimedChunk& chunk : chunks) {
    if (chunk.bytes.size() % 3 != 0) {
      return ::testing::AssertionFailure()
             << "a read of " << chunk.bytes.size() << " bytes is not whole frames";
    }
    for (char byte : chunk.bytes) {
      bytes.emplace_back(chunk.at, static_cast<unsigned char>(byte));
    }
  }
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned char command = bytes[i].second;
    const unsigned char low = bytes[i + 1].second;
    const unsigned char high = bytes[i + 2].second;
    if ((command != kCommandA && command != kCommandF) || low >= 0x80 || high >= 0x80) {
      return ::testing::AssertionFailure() << "malformed frame at byte " << i << ": " << std::hex
                                           << int(command) << " " << int(low) << " " << int(high);
    }
    frames.push_back({bytes[i].first, command, low | (high << 7)});
  }
  return ::testing::AssertionSuccess();
}

// Where a slider's track lies in a screenshot of the window with both sliders at 0: the Qt
// slider draws a white groove with the handle just left of it; at the maximum the handle covers
// the groove's right end.
struct SliderTrack {
  int y = 0;
  int firstWhite = 0;
  int lastWhite = 0;
};

bool isWhite(const cv::Vec3b& pixel) {
  return pixel[0] >= 250 && pixel[1] >= 250 && pixel[2] >= 250;
}

// The longest white run in row y as [first, last].
std::pair<int, int> longestWhiteRun(const cv::Mat& image, int y) {
  std::pair<int, int> best{0, -1};
  int start = -1;
  for (int x = 0; x <= image.cols; ++x) {
    const bool white = x < image.cols && isWhite(image.at<cv::Vec3b>(y, x));
    if (white && start < 0) {
      start = x;
    } else if (!white && start >= 0) {
      if (x - 1 - start > best.second - best.first) {
        best = {start, x - 1};
      }
      start = -1;
    }
  }
  return best;
}

// Tracks from top to bottom: rows more than half white, grouped into bands.
std::vector<SliderTrack> findSliderTracks(const cv::Mat& image) {
  std::vector<SliderTrack> tracks;
  int bandStart = -1;
  for (int y = 0; y <= image.rows; ++y) {
    const bool groove = y < image.rows && [&] {
      const auto run = longestWhiteRun(image, y);
      return run.second - run.first + 1 > image.cols / 2;
    }();
    if (groove && bandStart < 0) {
      bandStart = y;
    } else if (!groove && bandStart >= 0) {
      const int middle = (bandStart + y - 1) / 2;
      const auto run = longestWhiteRun(image, middle);
      tracks.push_back({middle, run.first, run.second});
      bandStart = -1;
    }
  }
  return tracks;
}

enum class Slider { A, F };
enum class Direction { ToRightEnd, ToLeftEnd };

struct DragCase {
  Slider slider;
  Direction direction;
  unsigned char command;
  int finalValue;
};

class ProgramSliderTest : public ProgramRunTest {
 protected:
  // The window may still be painting its sliders just after the loop started, so look again
  // for a little while.
  std::vector<SliderTrack> screenshotTracks() {
    const std::string path =
        ::testing::TempDir() + "servo-cam-window-" + std::to_string(::getpid()) + ".png";
    const Clock::time_point deadline = Clock::now() + kPaintTimeout;
    std::vector<SliderTrack> tracks;
    do {
      if (harness::saveScreenshot(display.name(), window, path)) {
        const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        tracks = image.empty() ? std::vector<SliderTrack>{} : findSliderTracks(image);
      }
      if (tracks.size() == 2) {
        ::unlink(path.c_str());
        return tracks;
      }
      std::this_thread::sleep_for(kPaintTimeout / 20);
    } while (Clock::now() < deadline);
    ADD_FAILURE() << "expected two slider tracks in " << path << ", found " << tracks.size();
    return tracks;
  }

  // Drags the handle from the end where it rests to past the other end of the window.
  void drag(const DragCase& drag, const SliderTrack& track,
            const harness::WindowGeometry& geometry) {
    constexpr int kIntoHandle = 6;
    const bool handleAtLeft = drag.direction == Direction::ToRightEnd;
    const harness::Point from{
        handleAtLeft ? track.firstWhite - kIntoHandle : track.lastWhite - kIntoHandle, track.y};
    const int targetX = handleAtLeft ? geometry.width + kPastWindowEdge : 0;
    std::vector<harness::Point> path;
    for (int step = 1; step <= kDragSteps; ++step) {
      path.push_back({from.x + (targetX - from.x) * step / kDragSteps, track.y});
    }
    ASSERT_TRUE(harness::dragMouse(display.name(), window, from, path));
  }

  // Waits until the far end has been quiet for a while, then returns every chunk so far.
  std::vector<harness::TimedChunk> chunksOnceQuiet() {
    const Clock::time_point deadline = Clock::now() + kDragTimeout;
    std::vector<harness::TimedChunk> chunks = port.far().chunks();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(kQuietAfterDrag / 5);
      chunks = port.far().chunks();
      const Clock::time_point last = chunks.empty() ? Clock::time_point{} : chunks.back().at;
      if (!chunks.empty() && Clock::now() - last >= kQuietAfterDrag) {
        break;
      }
    }
    return chunks;
  }
};

TEST_F(ProgramSliderTest, DraggingSendsWholePacedFramesEndingAtTheSliderEnd) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  ASSERT_LT(geometry->x + geometry->width + kPastWindowEdge, display.width())
      << "the window is wider than the virtual screen; drags could not reach the right end";
  EXPECT_EQ(port.far().text(), "") << "creating the sliders sent bytes";
  const std::vector<SliderTrack> tracks = screenshotTracks();
  ASSERT_EQ(tracks.size(), 2u);

  const DragCase drags[] = {
      {Slider::A, Direction::ToRightEnd, kCommandA, kSliderMax},
      {Slider::A, Direction::ToLeftEnd, kCommandA, 0},
      {Slider::F, Direction::ToRightEnd, kCommandF, kSliderMax},
      {Slider::F, Direction::ToLeftEnd, kCommandF, 0},
  };
  std::size_t framesBefore = 0;
  std::vector<ReceivedFrame> frames;
  for (const DragCase& dragCase : drags) {
    SCOPED_TRACE(::testing::Message()
                 << "slider " << (dragCase.slider == Slider::A ? "A" : "F") << " to the "
                 << (dragCase.direction == Direction::ToRightEnd ? "right" : "left") << " end");
    const SliderTrack& track = tracks[dragCase.slider == Slider::A ? 0 : 1];
    ASSERT_NO_FATAL_FAILURE(drag(dragCase, track, *geometry));
    frames.clear();
    ASSERT_TRUE(parseFrames(chunksOnceQuiet(), frames));
    ASSERT_GT(frames.size(), framesBefore) << "the drag sent nothing";

    const std::vector<ReceivedFrame> dragFrames(frames.begin() + framesBefore, frames.end());
    for (const ReceivedFrame& frame : dragFrames) {
      EXPECT_EQ(frame.command, dragCase.command) << "a frame for the other slider";
    }
    const bool rising = dragCase.direction == Direction::ToRightEnd;
    EXPECT_TRUE(std::is_sorted(dragFrames.begin(), dragFrames.end(),
                               [rising](const ReceivedFrame& a, const ReceivedFrame& b) {
                                 return rising ? a.value < b.value : a.value > b.value;
                               }))
        << "values went against the drag";
    EXPECT_EQ(dragFrames.back().value, dragCase.finalValue);
    framesBefore = frames.size();
  }

  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GE(millisecondsBetween(frames[i - 1].at, frames[i].at),
              (kFramePause - kTimerSlack).count())
        << "frames " << i - 1 << " and " << i << " came too close together";
  }
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

}  // namespace
