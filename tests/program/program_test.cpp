// The built servo-cam, run as a user would: on a virtual display, with its serial port a pty
// seen through a private /dev, driven with xdotool.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "harness.h"
#include "pty_pair.h"

namespace {

using harness::kExitTimeout;
using harness::kNoFrameLine;
using harness::kOkLine;
using harness::kStartTimeout;
using support::Clock;
using support::kFramePause;
using support::kReadSlack;
using support::kSettlePause;
using support::kTimerSlack;
using support::Milliseconds;
using support::millisecondsBetween;

constexpr const char* kTryLine = "[i] try to open COM-port 19\n";

constexpr Milliseconds kKeyGrace(400);

using harness::ReceivedFrame;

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
    EXPECT_GE(millisecondsBetween(*tryAt, *okAt), kSettlePause - kReadSlack)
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
  EXPECT_LT(millisecondsBetween(*tryAt, *failedAt), kSettlePause)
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

  std::vector<ReceivedFrame> frames;
  for (const harness::SliderDrag& drag : harness::kSliderDrags) {
    SCOPED_TRACE(drag.name);
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, tracks[drag.slider], drag.end));
    const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, frames.size(), frames);
    EXPECT_TRUE(sent.ok) << sent.reason;
  }
  const harness::Outcome paced = harness::checkFramePacing(frames, kFramePause - kTimerSlack);
  EXPECT_TRUE(paced.ok) << paced.reason;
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

  // Each slider to its right end, after the far end has talked; none of it may come back.
  std::vector<ReceivedFrame> frames;
  for (const harness::SliderDrag& drag : harness::kSliderDrags) {
    if (drag.end != harness::SliderEnd::Right) {
      continue;
    }
    SCOPED_TRACE(drag.name);
    ASSERT_TRUE(port.sendFromFarEnd(farEndTalk()));
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, tracks[drag.slider], drag.end));
    const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, frames.size(), frames);
    EXPECT_TRUE(sent.ok) << sent.reason << " (after the far end's XOFF)";
  }
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

}  // namespace
