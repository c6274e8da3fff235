// servo-cam-board run as a child process by the tests, with what it reports parsed: the bytes
// its UART received, the pulses on pins 7 and 8, its resets and its UART receiver's speed, in
// the simulated chip's cycles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace board_test {

using Cycle = std::uint64_t;

constexpr Cycle kCyclesPerMicrosecond = 16;
constexpr Cycle kCyclesPerMillisecond = 1000 * kCyclesPerMicrosecond;
constexpr Cycle kPulsePeriod = 20 * kCyclesPerMillisecond;
// A new position shows at the pin's next pulse; a pin's first pulse may wait up to half a
// period longer, as whether it rises is settled that much ahead.
constexpr Cycle kPositionSettle = 2 * kPulsePeriod;

struct ReportedByte {
  unsigned value = 0;
  Cycle at = 0;
};

struct ReportedPulse {
  int pin = 0;  // 7 or 8
  Cycle risesAt = 0;
  Cycle width = 0;
};

// The chip's UART receiver switched on at a speed, or off (baud 0).
struct ReceiverChange {
  unsigned baud = 0;
  Cycle at = 0;
};
// The speed the firmware's receiver runs at: 9600 baud, as near as the chip's divider gets.
constexpr unsigned kFirmwareReceiverBaud = 9615;

// How to start the board.
struct BoardOptions {
  std::string firmware;    // empty: the application's flash is erased
  std::string bootloader;  // with its board's fuses, LOW:HIGH:EXTENDED in hex
  std::string fuses;
  bool withControl = false;  // a pipe to its --control descriptor
  // Opens the board's pseudo-terminal at start (which resets the chip) and keeps it open, for
  // write; otherwise the port is left for a program to open.
  bool holdPort = true;
};

// What the board reported so far. Whole lines only: the board may be writing the last one,
// and "width 17" read from the middle of "width 17616" is no pulse of 17 cycles.
struct Report {
  std::vector<ReportedByte> bytes;
  std::vector<ReportedPulse> pulses;
  std::vector<Cycle> resets;
  std::vector<ReceiverChange> receiver;
};
Report parseReport(const std::string& text);

// A channel frame as the board received it.
struct SentFrame {
  int pin = 0;  // 7 or 8
  int position = 0;
  Cycle endsAt = 0;  // its last byte
};

// The frames in what the board received, which must be whole good frames only.
std::vector<SentFrame> framesIn(const std::vector<ReportedByte>& received);

// A firmware's pulse width range, in microseconds.
struct PulseRange {
  double narrowest;
  double widest;
};
constexpr PulseRange kWideRange{544, 2400};
constexpr PulseRange kNarrowRange{1000, 2000};

// The width position 0..180 must have, in cycles (not rounded).
double expectedWidth(int position, PulseRange range = kWideRange);
// The position whose width this is, within 1 µs; nothing when none is.
std::optional<int> positionOf(Cycle width, PulseRange range = kWideRange);

class BoardRun {
 public:
  // Starts servo-cam-board on the firmware; with withControl, a pipe to its --control
  // descriptor. The reason on failure.
  support::Outcome start(const std::string& boardProgram, const std::string& hexPath,
                         bool withControl = false);
  // Starts servo-cam-board as options say. Holding the port, it returns once the chip has been
  // reset by the open and, without a bootloader, once the firmware's receiver is on: bytes
  // written at once are then received, as a program that waits for its board would have them.
  support::Outcome start(const std::string& boardProgram, const BoardOptions& options);
  ~BoardRun();

  const std::string& slavePath() const { return slave; }
  // Writes the bytes into the board's pseudo-terminal, as the program would, through a slave
  // descriptor this run keeps open.
  bool write(const std::string& bytes);
  // Queues a byte with a framing error (needs withControl).
  bool writeWithFramingError(unsigned char byte);

  std::vector<ReportedByte> bytes() const;
  // The bytes whose report had reached this process by `by`, on the test's clock: the board may
  // run behind real time under load, so its cycles do not tell what came first in real time.
  std::vector<ReportedByte> bytesReportedBy(support::Clock::time_point by) const;
  // When the report of the count-th byte received at cycle `from` or later reached this process.
  std::optional<support::Clock::time_point> byteReportedAt(std::size_t count, Cycle from) const;
  std::vector<ReportedPulse> pulses(int pin) const;
  // Waits until the board reported count bytes in all.
  bool waitForBytes(std::size_t count, support::Milliseconds timeout) const;
  // Waits until a pulse on pin rose at `from` or later, or some other pulse rose `margin` later
  // than that: then every pulse of pin from before `from` is known.
  bool waitForPulsesFrom(int pin, Cycle from, support::Milliseconds timeout) const;
  // The resets a program's open of the port made.
  std::vector<Cycle> resets() const;
  std::vector<ReceiverChange> receiverChanges() const;
  // The first time the firmware's receiver came on at or after cycle `from`; waits for it.
  std::optional<Cycle> waitForFirmwareReceiver(Cycle from, support::Milliseconds timeout) const;
  // Pulls the board's cable (needs withControl): its pseudo-terminal goes, and the port of the
  // program on it hangs up. True once the board reported it.
  bool unplug(support::Milliseconds timeout);
  // Plugs it back (needs withControl): a new pseudo-terminal, whose path is returned and is
  // slavePath() from then on; nothing when the board did not make one.
  std::optional<std::string> plugBack(support::Milliseconds timeout);
  // Has the board write its whole flash to path (needs withControl); false when it did not.
  bool saveFlash(const std::string& path, support::Milliseconds timeout);
  // The board's standard error, for failure messages.
  std::string errors() const { return process.errors().text(); }

 private:
  support::Process process;
  std::string slave;
  int slaveFd = -1;
  int controlFd = -1;
};

}  // namespace board_test
