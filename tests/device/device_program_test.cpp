// servo-cam itself on a virtual display, the simulated board's pseudo-terminal at /dev/ttyS18
// in a private mount namespace: dragging the sliders moves the pulses on the right pins.
#include <gtest/gtest.h>

#include <iostream>

#include "board_run.h"
#include "deadline.h"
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

}  // namespace
