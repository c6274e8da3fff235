/*
 * Runs servo-cam against the simulated board, drags its sliders and matches each frame the board
 * received with a pulse on the dragged slider's pin. The board's reports pile up over the whole
 * run, so the helpers copy them and cut them at a cycle, which leaves out what came before the
 * firmware was listening. Each drag is judged only after the line has gone quiet and pulses past
 * the settling time have been reported, because the checks read the last frame and the last pulse
 * as final.
 */
#include "servo_drags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "deadline.h"

namespace board_test {

namespace {

using harness::SliderEnd;
using support::Milliseconds;

constexpr Milliseconds kReportTimeout(5000);
// servo-cam waits 2 s after opening; a bootloader may hold the board that long after a reset.
constexpr Milliseconds kFirmwareTimeout(10000);

// One drag and what its last frame must carry: the servo's pin and the position at that end of the
// track.
struct Drag {
  int slider;  // 0: A, 1: F
  SliderEnd end;
  int pin;
  int finalPosition;
};

}  // namespace

std::vector<ReportedByte> bytesFrom(const BoardRun& board, Cycle from) {
  std::vector<ReportedByte> bytes = board.bytes();
  bytes.erase(std::remove_if(bytes.begin(), bytes.end(),
                             [&](const ReportedByte& byte) { return byte.at < from; }),
              bytes.end());
  return bytes;
}

std::vector<ReportedPulse> pulsesFrom(const BoardRun& board, int pin, Cycle from) {
  std::vector<ReportedPulse> pulses = board.pulses(pin);
  pulses.erase(std::remove_if(pulses.begin(), pulses.end(),
                              [&](const ReportedPulse& pulse) { return pulse.risesAt < from; }),
               pulses.end());
  return pulses;
}

// The quiet time counts from the call at the earliest, so a line that never carries a byte also
// passes after `quiet`. Running into the timeout is not reported; the caller has to check what
// arrived.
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

// Returns nothing because gtest's ASSERT macros leave the function with a plain return; after such
// a failure `run` may be only partly filled.
void driveServosWithServoCam(const std::string& binary, const harness::VirtualDisplay& display,
                             const BoardRun& board, PulseRange range, bool resetsOnOpen,
                             ServoCamRun& run) {
  // Counted before the program starts: taken later, the count could already include the reset that
  // opening the port causes, and the wait below would miss it.
  const std::size_t resetsBefore = board.resets().size();

  support::Process program;
  ASSERT_TRUE(
      program.start(harness::programOnDisplay(binary, display.name(), board.slavePath())).ok);
  ASSERT_TRUE(program.output().waitFor(harness::kOkLine, harness::kStartTimeout))
      << program.output().text();
  Cycle from = 0;
  if (resetsOnOpen) {
    ASSERT_TRUE(
        support::waitUntil([&] { return board.resets().size() > resetsBefore; }, kReportTimeout))
        << "opening the port did not reset the board";
    // The first reset after the start, not the latest, since more may follow, such as one by the
    // watchdog.
    run.openedAt = board.resets()[resetsBefore];
    run.firmwareFrom = board.waitForFirmwareReceiver(*run.openedAt, kFirmwareTimeout);
    ASSERT_TRUE(run.firmwareFrom) << "the firmware never started after the reset: "
                                  << board.errors();
    from = *run.firmwareFrom;
  }
  const auto window = harness::waitForWindow(display.name(), harness::kCaptureWindowPattern,
                                             harness::kStartTimeout);
  ASSERT_TRUE(window);
  const std::string screenshot =
      ::testing::TempDir() + "device-program-" + std::to_string(::getpid()) + ".png";
  const auto tracks =
      harness::waitForSliderTracks(display.name(), *window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  EXPECT_TRUE(pulsesFrom(board, 7, from).empty() && pulsesFrom(board, 8, from).empty())
      << "pulses before any slider moved";

  // Both sliders go to the maximum before either returns to 0, so each return drag starts from the
  // far end.
  const Drag drags[] = {
      {0, SliderEnd::Right, 7, harness::kSliderMax},
      {1, SliderEnd::Right, 8, harness::kSliderMax},
      {0, SliderEnd::Left, 7, 0},
      {1, SliderEnd::Left, 8, 0},
  };
  // Frames are decoded again from `from` after each drag, so this index skips those already
  // checked: if the first drag gave 40 frames, the second is checked from frames[40] on.
  std::size_t framesBefore = 0;
  for (const Drag& drag : drags) {
    SCOPED_TRACE(::testing::Message() << "drag of slider " << (drag.slider == 0 ? 'A' : 'F'));
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), *window, tracks[drag.slider], drag.end));
    waitForQuietLine(board, harness::kQuietAfterDrag, harness::kDragTimeout);
    const std::vector<SentFrame> frames = framesIn(bytesFrom(board, from));
    ASSERT_GT(frames.size(), framesBefore) << "the drag sent nothing";
    ASSERT_EQ(frames.back().pin, drag.pin);
    ASSERT_EQ(frames.back().position, drag.finalPosition);
    const Cycle settledFrom = frames.back().endsAt + kPositionSettle;
    ASSERT_TRUE(board.waitForPulsesFrom(drag.pin, settledFrom, kReportTimeout));

    // Every frame of the drag showed on its pin, within a period and a bit.
    const std::vector<ReportedPulse> pulses = pulsesFrom(board, drag.pin, from);
    for (std::size_t i = framesBefore; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].pin, drag.pin) << "a frame for the other pin";
      // A pulse already high when the frame ended does not count. If a position was skipped and a
      // later frame repeated it, the search finds that later pulse, and the latency limit below
      // catches it.
      const auto shows = std::find_if(pulses.begin(), pulses.end(), [&](const auto& pulse) {
        return pulse.risesAt > frames[i].endsAt &&
               positionOf(pulse.width, range) == frames[i].position;
      });
      ASSERT_NE(shows, pulses.end()) << "position " << frames[i].position << " never showed";
      const Cycle latency = shows->risesAt - frames[i].endsAt;
      EXPECT_LE(latency, kPositionSettle) << "position " << frames[i].position;
      std::cout << "[ latency  ] position " << frames[i].position << " on pin " << drag.pin << ": "
                << latency / kCyclesPerMicrosecond << " us\n";
    }
    EXPECT_NEAR(static_cast<double>(pulses.back().width), expectedWidth(drag.finalPosition, range),
                kCyclesPerMicrosecond);
    framesBefore = frames.size();
  }

  ASSERT_TRUE(harness::pressKey(display.name(), *window, "Escape"));
  EXPECT_EQ(program.waitForExit(harness::kExitTimeout), std::optional<int>(0));
}

}  // namespace board_test
