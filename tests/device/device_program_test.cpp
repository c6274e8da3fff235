// servo-cam itself on a virtual display, the simulated board's pseudo-terminal at /dev/ttyS18
// in a private mount namespace: dragging the sliders moves the pulses on the right pins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "board_run.h"
#include "deadline.h"

namespace {

using board_test::BoardRun;
using board_test::Cycle;
using board_test::kCyclesPerMicrosecond;
using board_test::kPulsePeriod;
using harness::SliderEnd;
using support::Milliseconds;

constexpr Milliseconds kReportTimeout(5000);
constexpr Cycle kSettle = 2 * kPulsePeriod;

struct Drag {
  int slider;  // 0: A, 1: F
  SliderEnd end;
  int pin;
  int finalPosition;
};

// Waits until the board has received no byte for quiet.
void waitForQuietLine(const BoardRun& board, Milliseconds quiet, Milliseconds timeout) {
  constexpr Milliseconds kLook(20);
  std::size_t seen = board.bytes().size();
  support::Clock::time_point lastChange = support::Clock::now();
  support::waitUntil(
      [&] {
        if (const std::size_t now = board.bytes().size(); now != seen) {
          seen = now;
          lastChange = support::Clock::now();
        }
        return support::millisecondsSince(lastChange) >= quiet;
      },
      timeout, kLook);
}

TEST(DeviceProgramTest, SliderDragsMoveThePulsesOfTheirPins) {
  const auto runStarted = support::Clock::now();
  if (const support::Outcome available = harness::windowToolsAvailable(); !available.ok) {
    GTEST_SKIP() << available.reason;
  }
  if (const support::Outcome supported = support::privateDevSupported(); !supported.ok) {
    GTEST_SKIP() << supported.reason;
  }
  harness::VirtualDisplay display;
  if (const support::Outcome started = display.start(); !started.ok) {
    GTEST_SKIP() << "no virtual display: " << started.reason;
  }
  BoardRun board;
  const support::Outcome boardStarted = board.start(SERVO_CAM_BOARD, SERVO_CAM_DEVICE_HEX);
  ASSERT_TRUE(boardStarted.ok) << boardStarted.reason;

  support::Process program;
  ASSERT_TRUE(
      program.start(harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), board.slavePath()))
          .ok);
  ASSERT_TRUE(program.output().waitFor(harness::kOkLine, harness::kStartTimeout))
      << program.output().text();
  const auto window = harness::waitForWindow(display.name(), harness::kCaptureWindowPattern,
                                             harness::kStartTimeout);
  ASSERT_TRUE(window);
  const std::string screenshot =
      ::testing::TempDir() + "device-program-" + std::to_string(::getpid()) + ".png";
  const auto tracks =
      harness::waitForSliderTracks(display.name(), *window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  EXPECT_TRUE(board.pulses(7).empty() && board.pulses(8).empty())
      << "pulses before any slider moved";

  const Drag drags[] = {
      {0, SliderEnd::Right, 7, harness::kSliderMax},
      {1, SliderEnd::Right, 8, harness::kSliderMax},
      {0, SliderEnd::Left, 7, 0},
      {1, SliderEnd::Left, 8, 0},
  };
  std::size_t framesBefore = 0;
  for (const Drag& drag : drags) {
    SCOPED_TRACE(::testing::Message() << "drag of slider " << (drag.slider == 0 ? 'A' : 'F'));
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), *window, tracks[drag.slider], drag.end));
    waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
    const std::vector<board_test::SentFrame> frames = board_test::framesIn(board.bytes());
    ASSERT_GT(frames.size(), framesBefore) << "the drag sent nothing";
    ASSERT_EQ(frames.back().pin, drag.pin);
    ASSERT_EQ(frames.back().position, drag.finalPosition);
    const Cycle settledFrom = frames.back().endsAt + kSettle;
    ASSERT_TRUE(board.waitForPulsesFrom(drag.pin, settledFrom, kReportTimeout));

    // Every frame of the drag showed on its pin, within a period and a bit.
    const std::vector<board_test::ReportedPulse> pulses = board.pulses(drag.pin);
    for (std::size_t i = framesBefore; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].pin, drag.pin) << "a frame for the other pin";
      const auto shows = std::find_if(pulses.begin(), pulses.end(), [&](const auto& pulse) {
        return pulse.risesAt > frames[i].endsAt &&
               board_test::positionOf(pulse.width) == frames[i].position;
      });
      ASSERT_NE(shows, pulses.end()) << "position " << frames[i].position << " never showed";
      const Cycle latency = shows->risesAt - frames[i].endsAt;
      EXPECT_LE(latency, kSettle) << "position " << frames[i].position;
      std::cout << "[ latency  ] position " << frames[i].position << " on pin " << drag.pin << ": "
                << latency / kCyclesPerMicrosecond << " us\n";
    }
    EXPECT_NEAR(static_cast<double>(pulses.back().width),
                board_test::expectedWidth(drag.finalPosition), kCyclesPerMicrosecond);
    framesBefore = frames.size();
  }

  ASSERT_TRUE(harness::pressKey(display.name(), *window, "Escape"));
  EXPECT_EQ(program.waitForExit(harness::kExitTimeout), std::optional<int>(0));
  std::cout << "[ run time ] " << support::millisecondsSince(runStarted).count() << " ms\n";
}

}  // namespace
