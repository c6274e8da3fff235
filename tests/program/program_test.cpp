// The built servo-cam, run as a user would: on a virtual display, with its serial port a pty
// seen through a private /dev, driven with xdotool.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"
#include "pty_pair.h"

namespace {

using harness::kExitTimeout;
using harness::kNoFrameLine;
using harness::kOkLine;
using harness::kStartTimeout;
using support::Clock;
using support::Milliseconds;

constexpr const char* kTryLine = "[i] try to open COM-port 19\n";

constexpr Milliseconds kSettlePause(2000);
// Reader threads may see a line a little after it was written.
constexpr Milliseconds kReadSlack(50);
constexpr Milliseconds kFramePause(100);
constexpr Milliseconds kTimerSlack(10);
constexpr Milliseconds kKeyGrace(400);

constexpr unsigned char kCommandA = 0xE7;
constexpr unsigned char kCommandF = 0xE8;

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<Milliseconds>(to - from).count();
}

class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const support::Outcome available = harness::windowToolsAvailable(); !available.ok) {
      GTEST_SKIP() << available.reason;
    }
    if (const support::Outcome supported = support::privateDevSupported(); !supported.ok) {
      GTEST_SKIP() << supported.reason;
    }
    if (const support::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
  }

  support::Outcome startProgram(const std::string& serialDevice) {
    return program.start(harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), serialDevice));
  }

  // Starts the program on a fresh pty and waits until it is connected and its loop runs.
  void startConnected() {
    ASSERT_TRUE(port.isOpen());
    port.startReading();
    const support::Outcome started = startProgram(port.slavePath());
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

    const auto found =
        harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout);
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
    EXPECT_EQ(harness::occurrences(program.errors().text(), kNoFrameLine), 1u);
  }

  harness::VirtualDisplay display;
  support::PtyPair port;
  support::Process program;
  harness::WindowId window = 0;
};

TEST_F(ProgramRunTest, WithoutTheDeviceReportsItAndFailsAtOnce) {
  const support::Outcome started = startProgram("");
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
::testing::AssertionResult parseFrames(const std::vector<support::TimedChunk>& chunks,
                                       std::vector<ReceivedFrame>& frames) {
  std::vector<std::pair<Clock::time_point, unsigned char>> bytes;
  for (const support::TimedChunk& chunk : chunks) {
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

enum class Slider { A, F };

struct DragCase {
  Slider slider;
  harness::SliderEnd end;
  unsigned char command;
  int finalValue;
};

using ProgramSliderTest = ProgramRunTest;

TEST_F(ProgramSliderTest, DraggingSendsWholePacedFramesEndingAtTheSliderEnd) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  EXPECT_EQ(port.far().text(), "") << "creating the sliders sent bytes";
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-window-" + std::to_string(::getpid()) + ".png";
  const std::vector<harness::SliderTrack> tracks =
      harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  for (const harness::SliderTrack& track : tracks) {
    ASSERT_LT(geometry->x + track.lastWhite + harness::kPastGrooveEnd, display.width())
        << "the sliders reach past the virtual screen; drags could not reach the right end";
  }

  using harness::kSliderMax;
  using harness::SliderEnd;
  const DragCase drags[] = {
      {Slider::A, SliderEnd::Right, kCommandA, kSliderMax},
      {Slider::A, SliderEnd::Left, kCommandA, 0},
      {Slider::F, SliderEnd::Right, kCommandF, kSliderMax},
      {Slider::F, SliderEnd::Left, kCommandF, 0},
  };
  std::size_t framesBefore = 0;
  std::vector<ReceivedFrame> frames;
  for (const DragCase& dragCase : drags) {
    SCOPED_TRACE(::testing::Message()
                 << "slider " << (dragCase.slider == Slider::A ? "A" : "F") << " to the "
                 << (dragCase.end == SliderEnd::Right ? "right" : "left") << " end");
    const harness::SliderTrack& track = tracks[dragCase.slider == Slider::A ? 0 : 1];
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, track, dragCase.end));
    port.far().waitForQuiet(harness::kQuietAfterDrag, harness::kDragTimeout);
    frames.clear();
    ASSERT_TRUE(parseFrames(port.far().chunks(), frames));
    ASSERT_GT(frames.size(), framesBefore) << "the drag sent nothing";

    const std::vector<ReceivedFrame> dragFrames(frames.begin() + framesBefore, frames.end());
    for (const ReceivedFrame& frame : dragFrames) {
      EXPECT_EQ(frame.command, dragCase.command) << "a frame for the other slider";
    }
    const bool rising = dragCase.end == SliderEnd::Right;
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

// A device that talks: a boot banner with CR and LF, every byte value, and an
// XOFF last. None of it may come back, and the frames after it must still flow.
std::string farEndTalk() {
  std::string talk = "StandardFirmata 2.5\r\nready\r\n";
  for (int value = 0; value < 256; ++value) {
    talk += static_cast<char>(value);
  }
  return talk + '\x13';
}

TEST_F(ProgramSliderTest, AFarEndThatTalksGetsOnlyFramesBackAndCannotHoldThemUp) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-talk-" + std::to_string(::getpid()) + ".png";
  const std::vector<harness::SliderTrack> tracks =
      harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;

  const DragCase drags[] = {
      {Slider::A, harness::SliderEnd::Right, kCommandA, harness::kSliderMax},
      {Slider::F, harness::SliderEnd::Right, kCommandF, harness::kSliderMax},
  };
  std::vector<ReceivedFrame> frames;
  for (const DragCase& dragCase : drags) {
    SCOPED_TRACE(dragCase.slider == Slider::A ? "slider A" : "slider F");
    ASSERT_TRUE(port.sendFromFarEnd(farEndTalk()));
    const harness::SliderTrack& track = tracks[dragCase.slider == Slider::A ? 0 : 1];
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, track, dragCase.end));
    ASSERT_TRUE(port.far().waitForQuiet(harness::kQuietAfterDrag, harness::kDragTimeout))
        << "nothing came after the far end's XOFF";
    frames.clear();
    ASSERT_TRUE(parseFrames(port.far().chunks(), frames))
        << "the far end got back more than frames";
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().command, dragCase.command);
    EXPECT_EQ(frames.back().value, dragCase.finalValue);
  }
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

}  // namespace
