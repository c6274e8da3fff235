// servo-cam itself on a virtual display, the simulated board's pseudo-terminal at /dev/ttyS18
// in a private mount namespace: dragging the sliders moves the pulses on the right pins, also
// after the board was unplugged and plugged back.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "board_run.h"
#include "deadline.h"
#include "descriptors.h"
#include "serial_link.h"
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

// servo-cam on a board whose cable can be pulled and plugged back (a new node behind the same
// name), its window found and both sliders located.
class ReturningBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const support::Outcome runnable = harness::servoCamRunnable(); !runnable.ok) {
      GTEST_SKIP() << runnable.reason;
    }
    if (const support::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
    board_test::BoardOptions options;
    options.firmware = SERVO_CAM_DEVICE_HEX;
    options.withControl = true;
    options.holdPort = false;
    ASSERT_TRUE(board.start(SERVO_CAM_BOARD, options).ok);
    ASSERT_TRUE(port.pointAt(board.slavePath()));

    ASSERT_TRUE(
        program.start(harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.path())).ok);
    ASSERT_TRUE(program.output().waitFor(harness::kOkLine, harness::kStartTimeout))
        << program.output().text();
    const auto found = harness::waitForWindow(display.name(), harness::kCaptureWindowPattern,
                                              harness::kStartTimeout);
    ASSERT_TRUE(found);
    window = *found;
    const std::string screenshot =
        ::testing::TempDir() + "device-return-" + std::to_string(::getpid()) + ".png";
    tracks =
        harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
    ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  }

  bool drag(std::size_t slider, harness::SliderEnd end) {
    return harness::dragSliderToEnd(display.name(), window, tracks[slider], end);
  }

  // Unplugged: the hang-up is noticed without a move.
  void unplug() {
    ASSERT_TRUE(board.unplug(kBoardTimeout));
    port.remove();
    ASSERT_TRUE(program.errors().waitFor(kLostLine, kBoardTimeout)) << program.errors().text();
  }

  // Plugged back, at a new node behind the same name; returns once servo-cam has opened it
  // (the board's reset: openedAt).
  void plugBack() {
    resetsBefore = board.resets().size();
    const std::optional<std::string> node = board.plugBack(kBoardTimeout);
    ASSERT_TRUE(node);
    ASSERT_TRUE(port.pointAt(*node));
    pluggedAt = support::Clock::now();
    ASSERT_TRUE(
        support::waitUntil([&] { return board.resets().size() > resetsBefore; }, kReturnTimeout))
        << "servo-cam never opened the port again";
    openedAt = board.resets()[resetsBefore];
  }

  void endWithEscape() {
    ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
    EXPECT_EQ(program.waitForExit(harness::kExitTimeout), std::optional<int>(0));
    EXPECT_EQ(program.output().text(), kStartLines) << "stdout changed";
    EXPECT_EQ(harness::occurrences(program.errors().text(), kLostLine), 1u);
    EXPECT_EQ(harness::occurrences(program.errors().text(), kBackLine), 1u);
  }

  harness::VirtualDisplay display;
  board_test::BoardRun board;
  support::DeviceName port;
  support::Process program;
  harness::WindowId window = 0;
  std::vector<harness::SliderTrack> tracks;
  std::size_t resetsBefore = 0;
  support::Clock::time_point pluggedAt;
  board_test::Cycle openedAt = 0;
};

// The board's cable pulled while servo-cam runs, slider F moved meanwhile, the cable plugged
// back and slider A moved while the port settles: the board, reset by the new open, gets
// nothing before the settle pause is over, then A's and F's positions as the sliders show them,
// and nothing of the moves made while it was away; later moves show as before.
TEST_F(ReturningBoardTest, ABoardPluggedBackGetsBothPositionsAfterItsResetThenLaterMoves) {
  using board_test::framesIn;
  using board_test::SentFrame;
  using harness::SliderEnd;

  // A to its right end while the board is there.
  ASSERT_TRUE(drag(0, SliderEnd::Right));
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
  ASSERT_FALSE(framesIn(board.bytes()).empty());
  ASSERT_EQ(framesIn(board.bytes()).back().position, harness::kSliderMax);

  // F is dragged while the board is away; once servo-cam has opened the new node, A goes to its
  // left end during the settle pause.
  ASSERT_NO_FATAL_FAILURE(unplug());
  ASSERT_TRUE(drag(1, SliderEnd::Right));
  ASSERT_NO_FATAL_FAILURE(plugBack());
  ASSERT_TRUE(drag(0, SliderEnd::Left));
  const std::optional<support::Clock::time_point> backAt =
      program.errors().waitFor(kBackLine, kReturnTimeout);
  ASSERT_TRUE(backAt) << program.errors().text();
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);

  // Nothing before the pause was over; then A, then F where the sliders are, and after them
  // at most what was left of A's drag; nothing of F's drag while the board was away.
  const std::vector<SentFrame> resent = framesIn(board_test::bytesFrom(board, openedAt));
  ASSERT_GE(resent.size(), 2u);
  // The settle pause starts at the open, after the plug: whatever the board reported before
  // the pause could have ended came too early. Not the back line's arrival, which the console's
  // writer may hand on after the bytes that follow it.
  const support::Clock::time_point pauseOverAt =
      pluggedAt + std::chrono::milliseconds(kSettleMilliseconds);
  std::size_t beforeBack = 0;
  for (const board_test::ReportedByte& byte : board.bytesReportedBy(pauseOverAt)) {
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
  ASSERT_TRUE(drag(1, SliderEnd::Left));
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
  const std::vector<SentFrame> after = framesIn(board_test::bytesFrom(board, openedAt));
  ASSERT_GT(after.size(), resent.size()) << "the drag after the return sent nothing";
  EXPECT_EQ(after.back().pin, kPinF);
  EXPECT_EQ(after.back().position, 0);
  ASSERT_TRUE(board.waitForPulsesFrom(kPinF, after.back().endsAt + board_test::kPositionSettle,
                                      kBoardTimeout));
  EXPECT_NEAR(static_cast<double>(board_test::pulsesFrom(board, kPinF, 0).back().width),
              board_test::expectedWidth(0), board_test::kCyclesPerMicrosecond);

  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  const auto positionsAt = board.byteReportedAt(2 * kFrameLength, openedAt);
  ASSERT_TRUE(positionsAt);
  std::cout << "[ return   ] plugged back to both positions on the line: "
            << support::millisecondsBetween(pluggedAt, *positionsAt).count()
            << " ms; servo-cam's new open to them: "
            << (resent[1].endsAt - openedAt) / board_test::kCyclesPerMillisecond
            << " ms of the board's time\n";
}

// Only A moved before the cable was pulled: the board back from its reset gets A's position
// alone, and F's servo, never moved, gets no pulse at all, before the loss or after the return.
TEST_F(ReturningBoardTest, ABoardPluggedBackGetsNothingForTheSliderNobodyMoved) {
  using board_test::framesIn;
  using board_test::SentFrame;

  ASSERT_TRUE(drag(0, harness::SliderEnd::Right));
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
  ASSERT_NO_FATAL_FAILURE(unplug());
  ASSERT_NO_FATAL_FAILURE(plugBack());
  ASSERT_TRUE(program.errors().waitFor(kBackLine, kReturnTimeout)) << program.errors().text();
  board_test::waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);

  const std::vector<SentFrame> resent = framesIn(board_test::bytesFrom(board, openedAt));
  ASSERT_EQ(resent.size(), 1u) << "more than slider A's position after the return";
  EXPECT_EQ(resent[0].pin, kPinA);
  EXPECT_EQ(resent[0].position, harness::kSliderMax);
  // Pulses on A well after its frame: the board ran long enough for F's to show, had it any.
  ASSERT_TRUE(board.waitForPulsesFrom(kPinA, resent[0].endsAt + board_test::kPositionSettle,
                                      kBoardTimeout));
  const auto pulsesA = board_test::pulsesFrom(board, kPinA, resent[0].endsAt);
  ASSERT_FALSE(pulsesA.empty());
  EXPECT_NEAR(static_cast<double>(pulsesA.back().width),
              board_test::expectedWidth(harness::kSliderMax), board_test::kCyclesPerMicrosecond);
  EXPECT_EQ(board.pulses(kPinF).size(), 0u) << "the servo nobody moved was driven";
  for (const SentFrame& frame : framesIn(board.bytes())) {
    EXPECT_EQ(frame.pin, kPinA);
  }

  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

}  // namespace
