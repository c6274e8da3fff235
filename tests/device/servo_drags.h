// servo-cam itself against a simulated board: on a virtual display, the board's
// pseudo-terminal at /dev/ttyS18 in a private mount namespace, sliders A and F dragged to both
// ends, and the pulses on pins 7 and 8 checked against every frame the board received.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board_run.h"

namespace board_test {

struct ServoCamRun {
  // With a board that resets when servo-cam opens its port: that reset, and when the firmware's
  // receiver came on after it.
  std::optional<Cycle> openedAt;
  std::optional<Cycle> firmwareFrom;
};

// What the board received, and the pulses on pin, from cycle `from` on.
std::vector<ReportedByte> bytesFrom(const BoardRun& board, Cycle from);
std::vector<ReportedPulse> pulsesFrom(const BoardRun& board, int pin, Cycle from);
// Waits until the board has received no byte for quiet.
void waitForQuietLine(const BoardRun& board, support::Milliseconds quiet,
                      support::Milliseconds timeout);

// Runs servo-cam (binary) on the display against the board, drags the sliders, checks the pulses
// (of the firmware's range) and ends it with Escape; fails the test (gtest assertions) on a fault.
// resetsOnOpen: the board resets when servo-cam opens the port; what the board received and
// did before its firmware came on after that is left out.
void driveServosWithServoCam(const std::string& binary, const harness::VirtualDisplay& display,
                             const BoardRun& board, PulseRange range, bool resetsOnOpen,
                             ServoCamRun& run);

}  // namespace board_test
