// servo-cam-board: a simulated servo-cam device on a pseudo-terminal, for tests and for trying
// servo-cam without hardware. Runs the firmware .hex on a simulated ATmega328P in step with
// real time; what arrives on the pseudo-terminal enters the chip's UART0 at the pace of a 9600
// baud line. Prints on standard output, one line each:
//   pseudo-terminal for the board: PATH       once, when ready
//   byte HH at CYCLE [framing error]           a byte the UART received, at its stop bit's end
//   pulse PIN at CYCLE width CYCLES            a pulse on pin 7 (PD7) or 8 (PB0), from its rise
// Cycles are the chip's: 16 per microsecond. Lines "framing-error HH" read from the descriptor
// given with --control queue that byte with a framing error, which a pseudo-terminal cannot
// carry. Ends on SIGINT or SIGTERM (status 0) or when the firmware stops (status 1).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulated_board.h"

namespace {

using Clock = std::chrono::steady_clock;
using board::Cycle;

constexpr Cycle kSliceCycles = board::kCpuHertz / 1000;  // 1 ms of the chip between looks
constexpr Cycle kCyclesPerMicrosecond = board::kCpuHertz / 1000000;
constexpr const char* kUsage = "usage: servo-cam-board FIRMWARE.hex [--control FD]\n";

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

int pinNumber(board::Pin pin) { return pin == board::Pin::Seven ? 7 : 8; }

struct Options {
  std::string firmware;
  int control = -1;
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--control" && i + 1 < argc) {
      options.control = std::atoi(argv[++i]);
    } else if (options.firmware.empty() && argument.rfind("--", 0) != 0) {
      options.firmware = argument;
    } else {
      return false;
    }
  }
  return !options.firmware.empty();
}

// The master of a raw pseudo-terminal whose slave this process keeps open too, so that the
// master never sees a hang-up between two programs that use the board.
struct Line {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};

bool openLine(Line& line) {
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  if (::openpty(&line.master, &line.slave, name, &raw, nullptr) != 0) {
    std::perror("servo-cam-board: openpty");
    return false;
  }
  ::fcntl(line.master, F_SETFL, O_NONBLOCK);
  line.slavePath = name;
  return true;
}

void drainLine(int master, board::SimulatedBoard& chip) {
  unsigned char buffer[256];
  for (;;) {
    const ssize_t count = ::read(master, buffer, sizeof buffer);
    if (count <= 0) {
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      chip.send(buffer[i]);
    }
  }
}

// Reads control lines; false once the descriptor has ended.
bool drainControl(int control, std::string& pending, board::SimulatedBoard& chip) {
  char buffer[256];
  const ssize_t count = ::read(control, buffer, sizeof buffer);
  if (count <= 0) {
    return count < 0 && (errno == EAGAIN || errno == EINTR);
  }
  pending.append(buffer, static_cast<std::size_t>(count));
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    unsigned int value = 0;
    if (std::sscanf(pending.substr(0, end).c_str(), "framing-error %x", &value) == 1) {
      chip.send(static_cast<std::uint8_t>(value), true);
    } else {
      std::fprintf(stderr, "servo-cam-board: unknown control line '%s'\n",
                   pending.substr(0, end).c_str());
    }
    pending.erase(0, end + 1);
  }
  return true;
}

// Waits until real time has caught up with the chip's, or a descriptor has input.
void waitForRealTime(Cycle chipCycles, Clock::time_point startedAt, pollfd* watched, nfds_t count) {
  const auto chipTime = std::chrono::microseconds(chipCycles / kCyclesPerMicrosecond);
  const auto ahead =
      chipTime - std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt);
  timespec timeout{0, 0};
  if (ahead.count() > 0) {
    timeout.tv_sec = static_cast<time_t>(ahead.count() / 1000000);
    timeout.tv_nsec = static_cast<long>(ahead.count() % 1000000 * 1000);
  }
  ::ppoll(watched, count, &timeout, nullptr);
}

int run(const Options& options) {
  board::BoardEvents events;
  events.pulse = [](const board::Pulse& pulse) {
    std::printf("pulse %d at %" PRIu64 " width %" PRIu64 "\n", pinNumber(pulse.pin), pulse.risesAt,
                pulse.width);
  };
  events.byte = [](const board::DeliveredByte& byte) {
    std::printf("byte %02X at %" PRIu64 "%s\n", byte.value, byte.at,
                byte.framingError ? " framing error" : "");
  };
  board::SimulatedBoard chip(events);
  if (const std::string why = chip.load(options.firmware); !why.empty()) {
    std::fprintf(stderr, "servo-cam-board: %s\n", why.c_str());
    return 1;
  }
  Line line;
  if (!openLine(line)) {
    return 1;
  }
  std::printf("pseudo-terminal for the board: %s\n", line.slavePath.c_str());

  pollfd watched[2] = {{line.master, POLLIN, 0}, {options.control, POLLIN, 0}};
  nfds_t watchedCount = options.control >= 0 ? 2 : 1;
  if (options.control >= 0) {
    ::fcntl(options.control, F_SETFL, O_NONBLOCK);
  }
  std::string controlPending;
  const Clock::time_point startedAt = Clock::now();
  int status = 0;
  while (!stopRequested) {
    if (!chip.runUntil(chip.now() + kSliceCycles)) {
      std::fprintf(stderr, "servo-cam-board: the firmware stopped at cycle %" PRIu64 "\n",
                   chip.now());
      status = 1;
      break;
    }
    std::fflush(stdout);
    waitForRealTime(chip.now(), startedAt, watched, watchedCount);
    drainLine(line.master, chip);
    if (watchedCount == 2 && !drainControl(options.control, controlPending, chip)) {
      watchedCount = 1;
    }
  }
  std::fflush(stdout);
  ::close(line.master);
  ::close(line.slave);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  return run(options);
}
