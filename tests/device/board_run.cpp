/*
 * Runs the board program as a child process, drives it through its pseudo-terminal and a control
 * pipe, and learns what it did from its captured output. A start comes first, as it sets the slave
 * path and the descriptors that writes and commands use and the destructor closes. No parsed state
 * is kept: queries parse the captured text anew on each call, so their results grow as the board
 * reports more. The waits repeat such a query until it holds or their timeout passes.
 */
#include "board_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "channel_frame.h"
#include "deadline.h"
#include "descriptors.h"

namespace board_test {

namespace {

// Begins the line that names the pseudo-terminal, both at start and after plugging back; the rest
// of that line is the path.
constexpr const char* kReadyPrefix = "pseudo-terminal for the board: ";
constexpr support::Milliseconds kStartTimeout(5000);
constexpr support::Milliseconds kStopGrace(5000);
// One microsecond, 16 cycles. Neighbouring positions lie about 10.3 µs apart in the wide range and
// 5.6 µs in the narrow one, so a width matches one position at most.
constexpr double kToleranceCycles = 1.0 * kCyclesPerMicrosecond;

}  // namespace

Report parseReport(const std::string& text) {
  Report report;
  // Without a newline rfind gives npos, and adding 1 wraps it to 0: the text becomes empty and the
  // report too.
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    unsigned value = 0;
    int pin = 0;
    unsigned long long at = 0;
    unsigned long long width = 0;
    if (std::sscanf(line.c_str(), "byte %x at %llu", &value, &at) == 2) {
      report.bytes.push_back({value, at});
    } else if (std::sscanf(line.c_str(), "pulse %d at %llu width %llu", &pin, &at, &width) == 3) {
      report.pulses.push_back({pin, at, width});
    } else if (line.find(" by the port") != std::string::npos &&
               std::sscanf(line.c_str(), "reset at %llu", &at) == 1) {
      report.resets.push_back(at);
    } else if (std::sscanf(line.c_str(), "receiver %u at %llu", &value, &at) == 2) {
      // "receiver off" stops this scan at %u with no field filled, so it falls through to the next
      // branch and is kept as baud 0.
      report.receiver.push_back({value, at});
    } else if (std::sscanf(line.c_str(), "receiver off at %llu", &at) == 1) {
      report.receiver.push_back({0, at});
    }
  }
  return report;
}

// Groups the bytes by threes from the first one, so a stray byte would shift every later frame.
// One or two bytes left at the end are ignored.
std::vector<SentFrame> framesIn(const std::vector<ReportedByte>& received) {
  constexpr unsigned kValueBits = 7;
  std::vector<SentFrame> frames;
  for (std::size_t i = 0; i + 2 < received.size(); i += 3) {
    // The low seven bits come first: 16 01 after the command gives 0x16 | 1 << 7 = 22 + 128 = 150.
    // A first byte other than kCommandA counts as pin F.
    frames.push_back({received[i].value == kCommandA ? kPinA : kPinF,
                      static_cast<int>(received[i + 1].value | received[i + 2].value << kValueBits),
                      received[i + 2].at});
  }
  return frames;
}

// Position 90 in the wide range gives 544 + 90 * 1856 / 180 = 1472 µs, which is 23552 cycles.
double expectedWidth(int position, PulseRange range) {
  const double microseconds =
      range.narrowest + position * (range.widest - range.narrowest) / kHighestPosition;
  return microseconds * kCyclesPerMicrosecond;
}

// Tries the positions from 0 up. A width of 17616 in the wide range gives 54, whose exact width is
// about 17612.8 cycles.
std::optional<int> positionOf(Cycle width, PulseRange range) {
  for (int position = 0; position <= kHighestPosition; ++position) {
    if (std::abs(static_cast<double>(width) - expectedWidth(position, range)) <= kToleranceCycles) {
      return position;
    }
  }
  return std::nullopt;
}

support::Outcome BoardRun::start(const std::string& boardProgram, const std::string& hexPath,
                                 bool withControl) {
  BoardOptions options;
  options.firmware = hexPath;
  options.withControl = withControl;
  return start(boardProgram, options);
}

support::Outcome BoardRun::start(const std::string& boardProgram, const BoardOptions& board) {
  support::ProcessOptions options;
  options.command = {boardProgram};
  if (!board.firmware.empty()) {
    options.command.push_back(board.firmware);
  }
  if (!board.bootloader.empty()) {
    options.command.insert(options.command.end(),
                           {"--bootloader", board.bootloader, "--fuses", board.fuses});
  }
  int control[2] = {-1, -1};
  if (board.withControl) {
    // Close-on-exec keeps both ends from leaking into children; the read end reaches the board
    // only through passDescriptor.
    if (::pipe2(control, O_CLOEXEC) != 0) {
      return support::Outcome::failure("pipe failed");
    }
    options.passDescriptor = control[0];
    options.command.insert(options.command.end(), {"--control", "3"});
  }
  const support::Outcome started = process.start(options);
  // The child has its own copy by now. A read end left open here would let commands to a board
  // that has exited still succeed.
  if (control[0] >= 0) {
    ::close(control[0]);
  }
  // Stored before the outcome is looked at, so that the destructor closes the write end after a
  // failed start too.
  controlFd = control[1];
  if (!started.ok) {
    return started;
  }
  // Waits for the newline, not just some output, so the path below is never cut short.
  if (!process.output().waitFor("\n", kStartTimeout)) {
    return support::Outcome::failure("the board did not start: " + process.errors().text());
  }
  const std::string first = process.output().text();
  if (first.rfind(kReadyPrefix, 0) != 0) {
    return support::Outcome::failure("unexpected first line: " + first);
  }
  slave = first.substr(std::string(kReadyPrefix).size(),
                       first.find('\n') - std::string(kReadyPrefix).size());
  if (!board.holdPort) {
    return {};
  }
  // The board leaves its pseudo-terminal at 9600 baud raw, as the firmware reads.
  slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveFd < 0) {
    return support::Outcome::failure("cannot open " + slave);
  }
  // The reset has to be reported before resets().back() is used in the next step.
  if (!support::waitUntil([&] { return !resets().empty(); }, kStartTimeout)) {
    return support::Outcome::failure("the board did not reset when its port opened");
  }
  // Searching from that reset ignores a receiver that was on before the port opened.
  if (board.bootloader.empty() && !waitForFirmwareReceiver(resets().back(), kStartTimeout)) {
    return support::Outcome::failure("the firmware did not start: " + process.errors().text());
  }
  return {};
}

BoardRun::~BoardRun() {
  if (slaveFd >= 0) {
    ::close(slaveFd);
  }
  if (controlFd >= 0) {
    ::close(controlFd);
  }
  if (process.running()) {
    process.terminate(kStopGrace);
  }
}

bool BoardRun::write(const std::string& bytes) { return support::writeAll(slaveFd, bytes); }

bool BoardRun::writeWithFramingError(unsigned char byte) {
  char line[32];
  const int length = std::snprintf(line, sizeof line, "framing-error %02X\n", byte);
  return controlFd >= 0 && length > 0 && support::writeAll(controlFd, line, length);
}

std::vector<ReportedByte> BoardRun::bytes() const {
  return parseReport(process.output().text()).bytes;
}

std::vector<ReportedByte> BoardRun::bytesReportedBy(support::Clock::time_point by) const {
  std::string text;
  for (const support::TimedChunk& chunk : process.output().chunks()) {
    // Chunks may end inside a line. A byte counts only if its newline had also arrived by then, as
    // parseReport drops the rest.
    if (chunk.at > by) {
      break;
    }
    text += chunk.bytes;
  }
  return parseReport(text).bytes;
}

// Replays the output chunk by chunk and returns the arrival time of the first chunk that completes
// enough byte lines. Nothing is returned while fewer than count are reported.
std::optional<support::Clock::time_point> BoardRun::byteReportedAt(std::size_t count,
                                                                   Cycle from) const {
  std::string text;
  for (const support::TimedChunk& chunk : process.output().chunks()) {
    text += chunk.bytes;
    std::size_t received = 0;
    for (const ReportedByte& byte : parseReport(text).bytes) {
      received += byte.at >= from ? 1 : 0;
    }
    if (received >= count) {
      return chunk.at;
    }
  }
  return std::nullopt;
}

std::vector<ReportedPulse> BoardRun::pulses(int pin) const {
  std::vector<ReportedPulse> onPin;
  for (const ReportedPulse& pulse : parseReport(process.output().text()).pulses) {
    if (pulse.pin == pin) {
      onPin.push_back(pulse);
    }
  }
  return onPin;
}

std::vector<Cycle> BoardRun::resets() const { return parseReport(process.output().text()).resets; }

std::vector<ReceiverChange> BoardRun::receiverChanges() const {
  return parseReport(process.output().text()).receiver;
}

std::optional<Cycle> BoardRun::waitForFirmwareReceiver(Cycle from,
                                                       support::Milliseconds timeout) const {
  // Stays empty when the wait times out, so the result of waitUntil is not needed.
  std::optional<Cycle> on;
  support::waitUntil(
      [&] {
        for (const ReceiverChange& change : receiverChanges()) {
          if (change.at >= from && change.baud == kFirmwareReceiverBaud) {
            on = change.at;
            return true;
          }
        }
        return false;
      },
      timeout);
  return on;
}

bool BoardRun::saveFlash(const std::string& path, support::Milliseconds timeout) {
  const std::string line = "save-flash " + path + "\n";
  return controlFd >= 0 && support::writeAll(controlFd, line) &&
         process.output().waitFor("flash saved to " + path + "\n", timeout);
}

bool BoardRun::unplug(support::Milliseconds timeout) {
  // Counted before the command goes out: an earlier unplug is then not taken for the answer, and a
  // quick answer is not missed.
  const std::size_t before = harness::occurrences(process.output().text(), "unplugged at ");
  return controlFd >= 0 && support::writeAll(controlFd, std::string("unplug\n")) &&
         support::waitUntil(
             [&] {
               const std::string text = process.output().text();
               return harness::occurrences(text.substr(0, text.rfind('\n') + 1), "unplugged at ") >
                      before;
             },
             timeout);
}

std::optional<std::string> BoardRun::plugBack(support::Milliseconds timeout) {
  const std::size_t before = harness::occurrences(process.output().text(), kReadyPrefix);
  if (controlFd < 0 || !support::writeAll(controlFd, std::string("plug\n"))) {
    return std::nullopt;
  }
  std::string whole;
  const bool made = support::waitUntil(
      [&] {
        const std::string text = process.output().text();
        // The prefix can arrive before the end of the path, so only whole lines are searched.
        whole = text.substr(0, text.rfind('\n') + 1);
        return harness::occurrences(whole, kReadyPrefix) > before;
      },
      timeout);
  if (!made) {
    return std::nullopt;
  }
  // The last match is the new terminal; the line from the start is still in the text.
  const std::size_t from = whole.rfind(kReadyPrefix) + std::string(kReadyPrefix).size();
  slave = whole.substr(from, whole.find('\n', from) - from);
  return slave;
}

bool BoardRun::waitForBytes(std::size_t count, support::Milliseconds timeout) const {
  return support::waitUntil([&] { return bytes().size() >= count; }, timeout);
}

bool BoardRun::waitForPulsesFrom(int pin, Cycle from, support::Milliseconds timeout) const {
  return support::waitUntil(
      [&] {
        for (const ReportedPulse& pulse : parseReport(process.output().text()).pulses) {
          // A pulse at least 320000 cycles past `from` shows that the board has run on, so a
          // silent pin does not use up the timeout. True therefore does not promise a pulse on
          // pin.
          if ((pulse.pin == pin && pulse.risesAt >= from) || pulse.risesAt >= from + kPulsePeriod) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

}  // namespace board_test
