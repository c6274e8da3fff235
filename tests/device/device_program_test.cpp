// servo-cam itself on a virtual display, the simulated board's pseudo-terminal at /dev/ttyS18
// in a private mount namespace: dragging the sliders moves the pulses on the right pins, also
// after the board was unplugged and plugged back.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "board_run.h"
#include "deadline.h"
#include "descriptors.h"
#include "servo_drags.h"

namespace {

TEST(DeviceProgramTest, SliderDragsMoveThePulsesOfTheirPins) {
  const auto runStarted = support::Clock::now();
  if (const support::Outcome runnable = harness::servoCamRunnable(); !runnable.ok) {
    GTEST_SKIP() << runnable.reason;
  }
  harness::VirtualDisplay display;
  if (const support::Outcome started = display.start(); !started.ok) {
    GTEST_SKIP() << "no virtual display: " << started.reason;
  }
  board_test::BoardRun board;
  const support::Outcome boardStarted = board.start(SERVO_CAM_BOARD, SERVO_CAM_DEVICE_HEX);
  ASSERT_TRUE(boardStarted.ok) << boardStarted.reason;

  // The board's port stays open here, so servo-cam's open resets nothing.
  board_test::ServoCamRun run;
  board_test::driveServosWithServoCam(SERVO_CAM_BINARY, display, board, board_test::kWideRange,
                                      false, run);
  std::cout << "[ run time ] " << support::millisecondsSince(runStarted).count() << " ms\n";
}

constexpr const char* kStartLines = "[i] try to open COM-port 19\n[i] ok\n";
constexpr const char* kLostLine = "[!] COM-port 19 lost; opening it again every second\n";
constexpr const char* kBackLine = "[i] COM-port 19 back\n";
constexpr support::Milliseconds kBoardTimeout(5000);
// A try each second, the settle pause, and a busy machine.
constexpr support::Milliseconds kReturnTimeout(10000);

// The board's cable pulled while servo-cam runs, slider F moved meanwhile, the cable plugged
// back and slider A moved while the port settles: the board, reset by the new open, gets
// nothing before the settle pause is over, then A's and F's positions as the sliders show them,
// and nothing of the moves made while it was away; later moves show as before.
TEST(DeviceProgramTest, ABoardPluggedBackGetsBothPositionsAfterItsResetThenLaterMoves) {
  using board_test::Cycle;
  using board_test::framesIn;
  using board_test::SentFrame;
  if (const support::Outcome runnable = harness::servoCamRunnable(); !runnable.ok) {
    GTEST_SKIP() << runnable.reason;
  }
  harness::VirtualDisplay display;
  if (const support::Outcome started = display.start(); !started.ok) {
    GTEST_SKIP() << "no virtual display: " << started.reason;
  }
  board_test::BoardRun board;
  board_test::BoardOptions options;
  options.firmware = SERVO_CAM_DEVICE_HEX;
  options.withControl = true;
  options.holdPort = false;
  ASSERT_TRUE(board.start(SERVO_CAM_BOARD, options).ok);
  support::DeviceName port;
  ASSERT_TRUE(port.pointAt(board.slavePath()));

  support::Process program;
  ASSERT_TRUE(
      program.start(harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.path())).ok);
  ASSERT_TRUE(program.output().waitFor(harness::kOkLine, harness::kStartTimeout))
      << program.output().text();
  const auto window = harness::waitForWindow(display.name(), harness::kCaptureWindowPattern,
                                             harness::kStartTimeout);
  ASSERT_TRUE(window);
  const std::string screenshot =
      ::testing::TempDir() + "device-return-" + std::to_string(::getpid()) + ".png";
  const auto tracks =
      harness::waitForSliderTracks(display.name(), *window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;

  // A to its right end while the board is there.
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), *window, tracks[0], harness::SliderEnd::Right));
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
  ASSERT_FALSE(framesIn(board.bytes()).empty());
  ASSERT_EQ(framesIn(board.bytes()).back().position, harness::kSliderMax);

  // Unplugged: the hang-up is noticed without a move; F is dragged while the board is away.
  ASSERT_TRUE(board.unplug(kBoardTimeout));
  port.remove();
  ASSERT_TRUE(program.errors().waitFor(kLostLine, kBoardTimeout)) << program.errors().text();
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), *window, tracks[1], harness::SliderEnd::Right));

  // Plugged back, at a new node behind the same name; once servo-cam has opened it, A goes to
  // its left end during the settle pause.
  const std::size_t resetsBefore = board.resets().size();
  const std::optional<std::string> node = board.plugBack(kBoardTimeout);
  ASSERT_TRUE(node);
  ASSERT_TRUE(port.pointAt(*node));
  const support::Clock::time_point pluggedAt = support::Clock::now();
  ASSERT_TRUE(
      support::waitUntil([&] { return board.resets().size() > resetsBefore; }, kReturnTimeout))
      << "servo-cam never opened the port again";
  const Cycle openedAt = board.resets()[resetsBefore];
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), *window, tracks[0], harness::SliderEnd::Left));
  const std::optional<support::Clock::time_point> backAt =
      program.errors().waitFor(kBackLine, kReturnTimeout);
  ASSERT_TRUE(backAt) << program.errors().text();
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);

  // Nothing before the pause was over; then A, then F where the sliders are, and after them
  // at most what was left of A's drag; nothing of F's drag while the board was away.
  const std::vector<SentFrame> resent = framesIn(board_test::bytesFrom(board, openedAt));
  ASSERT_GE(resent.size(), 2u);
  std::size_t beforeBack = 0;
  for (const board_test::ReportedByte& byte : board.bytesReportedBy(*backAt)) {
    beforeBack += byte.at >= openedAt ? 1 : 0;
  }
  EXPECT_EQ(beforeBack, 0u) << "bytes reached the board before the port was back";
  EXPECT_EQ(resent[0].pin, kPinA);
  EXPECT_EQ(resent[1].pin, kPinF);
  EXPECT_EQ(resent[1].position, harness::kSliderMax);
  for (std::size_t i = 2; i < resent.size(); ++i) {
    EXPECT_EQ(resent[i].pin, kPinA) << "frame " << i << " after the return";
  }
  const SentFrame& lastA = resent.size() > 2 ? resent.back() : resent[0];
  EXPECT_EQ(lastA.position, 0);
  const auto firmwareOn = board.waitForFirmwareReceiver(openedAt, kBoardTimeout);
  ASSERT_TRUE(firmwareOn);
  EXPECT_LT(*firmwareOn, resent[0].endsAt) << "sent before the firmware listened";
  for (const SentFrame& frame : {lastA, resent[1]}) {
    ASSERT_TRUE(board.waitForPulsesFrom(frame.pin, frame.endsAt + board_test::kPositionSettle,
                                        kBoardTimeout));
    const auto pulses = board_test::pulsesFrom(board, frame.pin, frame.endsAt);
    ASSERT_FALSE(pulses.empty());
    EXPECT_NEAR(static_cast<double>(pulses.back().width), board_test::expectedWidth(frame.position),
                board_test::kCyclesPerMicrosecond)
        << "pin " << frame.pin;
  }

  // A later move goes out as before.
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), *window, tracks[1], harness::SliderEnd::Left));
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
  const std::vector<SentFrame> after = framesIn(board_test::bytesFrom(board, openedAt));
  ASSERT_GT(after.size(), resent.size()) << "the drag after the return sent nothing";
  EXPECT_EQ(after.back().pin, kPinF);
  EXPECT_EQ(after.back().position, 0);
  ASSERT_TRUE(board.waitForPulsesFrom(kPinF, after.back().endsAt + board_test::kPositionSettle,
                                      kBoardTimeout));
  EXPECT_NEAR(static_cast<double>(board_test::pulsesFrom(board, kPinF, 0).back().width),
              board_test::expectedWidth(0), board_test::kCyclesPerMicrosecond);

  ASSERT_TRUE(harness::pressKey(display.name(), *window, "Escape"));
  EXPECT_EQ(program.waitForExit(harness::kExitTimeout), std::optional<int>(0));
  EXPECT_EQ(program.output().text(), kStartLines) << "stdout changed";
  EXPECT_EQ(harness::occurrences(program.errors().text(), kLostLine), 1u);
  EXPECT_EQ(harness::occurrences(program.errors().text(), kBackLine), 1u);
  const auto positionsAt = board.byteReportedAt(2 * kFrameLength, openedAt);
  ASSERT_TRUE(positionsAt);
  std::cout << "[ return   ] plugged back to both positions on the line: "
            << support::millisecondsBetween(pluggedAt, *positionsAt).count()
            << " ms; servo-cam's new open to them: "
            << (resent[1].endsAt - openedAt) / board_test::kCyclesPerMillisecond
            << " ms of the board's time\n";
}

}  // namespace
