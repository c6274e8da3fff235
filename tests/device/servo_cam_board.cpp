// servo-cam-board: a simulated servo-cam device on a pseudo-terminal, for tests and for trying
// servo-cam without hardware. Runs the firmware .hex on a simulated ATmega328P in step with
// real time, optionally with a bootloader in its boot section started as the fuses say, as on a
// board from a shop (the firmware may then be left out: the application's flash starts erased,
// for a bootloader to write). Like a board's DTR line, each time a program opens the
// pseudo-terminal the chip is reset. The line between them runs at the speed each side set: the
// program's in its termios settings (9600 baud until it sets another), the chip's in its UART,
// and a mismatch garbles bytes both ways. Prints on standard output, one line each:
//   pseudo-terminal for the board: PATH       once, when ready
//   byte HH at CYCLE [framing error]           a byte the UART received, at its stop bit's end
//   pulse PIN at CYCLE width CYCLES            a pulse on pin 7 (PD7) or 8 (PB0), from its rise
//   reset at CYCLE by the port|watchdog        the chip was reset: a program opened the port, or
//                                              its watchdog fired
//   receiver BAUD at CYCLE                     the chip's UART receiver on at BAUD, or "off"
//   flash saved to PATH                        after a save-flash control line
//   unplugged at CYCLE                         after an unplug control line
// Cycles are the chip's, counted on across resets: 16 per microsecond. Control lines read from
// the descriptor given with --control: "framing-error HH" queues that byte with a framing error,
// which a pseudo-terminal cannot carry; "save-flash PATH" writes the whole flash (32 KiB) to
// PATH; "unplug" closes the pseudo-terminal, so that the program's port hangs up as a USB
// board's does when its cable is pulled (the chip runs on, as on a board with a supply of its
// own); "plug" makes a new one, announced with a new "pseudo-terminal for the board" line, as a
// board plugged back gets a new device node. Ends on SIGINT or SIGTERM (status 0) or when the
// firmware stops (status 1).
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
#include <utility>
#include <vector>

#include "simulated_board.h"

namespace {

using Clock = std::chrono::steady_clock;
using board::Cycle;

constexpr Cycle kSliceCycles = board::kCpuHertz / 1000;  // 1 ms of the chip between looks
constexpr Cycle kCyclesPerMicrosecond = board::kCpuHertz / 1000000;
constexpr const char* kUsage =
    "usage: servo-cam-board [FIRMWARE.hex] [--bootloader BOOT.hex --fuses LOW:HIGH:EXTENDED]\n"
    "                       [--control FD]\n"
    "  fuses in hex: FF:DE:FD for an Uno's optiboot, FF:DA:FD for an older Nano's bootloader\n";

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

int pinNumber(board::Pin pin) { return pin == board::Pin::Seven ? 7 : 8; }

struct Options {
  board::BoardSetup setup;
  int control = -1;
};

bool parseFuses(const char* text, board::Fuses& fuses) {
  unsigned low = 0;
  unsigned high = 0;
  unsigned extended = 0;
  char end = 0;
  if (std::sscanf(text, "%x:%x:%x%c", &low, &high, &extended, &end) != 3 || low > 0xFF ||
      high > 0xFF || extended > 0xFF) {
    return false;
  }
  fuses = {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(high),
           static_cast<std::uint8_t>(extended)};
  return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
  bool fusesGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--control" && hasValue) {
      options.control = std::atoi(argv[++i]);
    } else if (argument == "--bootloader" && hasValue) {
      options.setup.bootloader = argv[++i];
    } else if (argument == "--fuses" && hasValue) {
      fusesGiven = parseFuses(argv[++i], options.setup.fuses);
      if (!fusesGiven) {
        return false;
      }
    } else if (options.setup.firmware.empty() && argument.rfind("--", 0) != 0) {
      options.setup.firmware = argument;
    } else {
      return false;
    }
  }
  // A bootloader needs the fuses that start it; the firmware alone runs from 0.
  return options.setup.bootloader.empty() ? !options.setup.firmware.empty() : fusesGiven;
}

// The master of a raw pseudo-terminal, 9600 baud until a program sets another speed. It keeps
// no slave open itself, so that it sees each program open and close the slave: while none has
// it open, the master reports a hang-up.
struct Line {
  int master = -1;
  std::string slavePath;
  bool slaveOpen = false;
};

bool openLine(Line& line) {
  line.slaveOpen = false;
  char name[256] = {};
  termios raw{};
  cfmakeraw(&raw);
  cfsetspeed(&raw, B9600);
  int slave = -1;
  if (::openpty(&line.master, &slave, name, &raw, nullptr) != 0) {
    std::perror("servo-cam-board: openpty");
    return false;
  }
  ::close(slave);
  ::fcntl(line.master, F_SETFL, O_NONBLOCK);
  line.slavePath = name;
  std::printf("pseudo-terminal for the board: %s\n", line.slavePath.c_str());
  return true;
}

void unplugLine(Line& line, const board::SimulatedBoard& chip) {
  if (line.master >= 0) {
    ::close(line.master);
    line.master = -1;
    line.slaveOpen = false;
    std::printf("unplugged at %" PRIu64 "\n", chip.now());
  }
}

bool slaveIsOpen(int master) {
  pollfd look{master, 0, 0};
  return ::poll(&look, 1, 0) >= 0 && (look.revents & POLLHUP) == 0;
}

double baudOf(speed_t speed) {
  static const std::pair<speed_t, double> kSpeeds[] = {
      {B300, 300},       {B600, 600},       {B1200, 1200},     {B2400, 2400},
      {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
      {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
      {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
  };
  for (const auto& [constant, baud] : kSpeeds) {
    if (constant == speed) {
      return baud;
    }
  }
  return 0;
}

// The speeds the program set on its side; a master reads the slave's settings.
void takeHostSpeeds(int master, board::SimulatedBoard& chip) {
  termios settings{};
  if (::tcgetattr(master, &settings) != 0) {
    return;
  }
  const double send = baudOf(cfgetospeed(&settings));
  const double receive = cfgetispeed(&settings) == B0 ? send : baudOf(cfgetispeed(&settings));
  if (send > 0 && receive > 0) {
    chip.setHostSpeeds(send, receive);
  }
}

// Resets the chip when a program has opened the slave since the last look.
void watchOpens(Line& line, board::SimulatedBoard& chip) {
  if (line.master < 0) {
    return;  // unplugged
  }
  const bool open = slaveIsOpen(line.master);
  if (open && !line.slaveOpen) {
    chip.resetFromOutside();
  }
  line.slaveOpen = open;
}

// Reads what the program wrote, also the last of it after it closed the port (the master then
// reports EIO once that is read).
void drainLine(const Line& line, board::SimulatedBoard& chip) {
  if (line.master < 0) {
    return;
  }
  takeHostSpeeds(line.master, chip);
  unsigned char buffer[256];
  for (;;) {
    const ssize_t count = ::read(line.master, buffer, sizeof buffer);
    if (count <= 0) {
      return;
    }
    for (ssize_t i = 0; i < count; ++i) {
      chip.send(buffer[i]);
    }
  }
}

// What the chip transmitted, for the program; a byte with a framing error arrives as a zero
// byte, as the terminal driver delivers it unless told to mark or drop such bytes. Nobody hears
// what is sent while the port is closed.
void passToProgram(const Line& line, const board::LineByte& byte) {
  if (!line.slaveOpen) {
    return;
  }
  termios settings{};
  ::tcgetattr(line.master, &settings);
  if (byte.framingError && (settings.c_iflag & IGNPAR) != 0) {
    return;
  }
  const unsigned char value = byte.framingError ? 0 : byte.value;
  if (::write(line.master, &value, 1) != 1) {
    std::fprintf(stderr, "servo-cam-board: a byte for the program was lost\n");
  }
}

bool saveFlash(const board::SimulatedBoard& chip, const std::string& path) {
  const std::vector<std::uint8_t> flash = chip.flash();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
  return std::fclose(file) == 0 && written;
}

// Reads control lines; false once the descriptor has ended.
bool drainControl(int control, std::string& pending, board::SimulatedBoard& chip, Line& line) {
  char buffer[256];
  const ssize_t count = ::read(control, buffer, sizeof buffer);
  if (count <= 0) {
    return count < 0 && (errno == EAGAIN || errno == EINTR);
  }
  pending.append(buffer, static_cast<std::size_t>(count));
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string command = pending.substr(0, end);
    const std::string kSaveFlash = "save-flash ";
    unsigned int value = 0;
    if (std::sscanf(command.c_str(), "framing-error %x", &value) == 1) {
      chip.send(static_cast<std::uint8_t>(value), true);
    } else if (command == "unplug") {
      unplugLine(line, chip);
    } else if (command == "plug") {
      if (line.master < 0) {
        openLine(line);  // says why when it cannot
      }
    } else if (command.rfind(kSaveFlash, 0) == 0) {
      const std::string path = command.substr(kSaveFlash.size());
      if (saveFlash(chip, path)) {
        std::printf("flash saved to %s\n", path.c_str());
      } else {
        std::fprintf(stderr, "servo-cam-board: cannot write the flash to %s\n", path.c_str());
      }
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
  events.reset = [](Cycle at, board::ResetCause cause) {
    std::printf("reset at %" PRIu64 " by the %s\n", at,
                cause == board::ResetCause::Outside ? "port" : "watchdog");
  };
  events.receiver = [](std::uint32_t baud, Cycle at) {
    if (baud == 0) {
      std::printf("receiver off at %" PRIu64 "\n", at);
    } else {
      std::printf("receiver %" PRIu32 " at %" PRIu64 "\n", baud, at);
    }
  };
  Line line;
  events.transmitted = [&line](const board::LineByte& byte) { passToProgram(line, byte); };
  board::SimulatedBoard chip(events);
  std::string warning;
  if (const std::string why = chip.load(options.setup, &warning); !why.empty()) {
    std::fprintf(stderr, "servo-cam-board: %s\n", why.c_str());
    return 1;
  }
  if (!warning.empty()) {
    std::fprintf(stderr, "servo-cam-board: %s", warning.c_str());
  }
  if (!openLine(line)) {
    return 1;
  }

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
    // A master whose slave nobody has open reports a hang-up at once: wait on it only while
    // the slave is open.
    watched[0].fd = line.slaveOpen ? line.master : -1;
    waitForRealTime(chip.now(), startedAt, watched, watchedCount);
    watchOpens(line, chip);
    drainLine(line, chip);
    if (watchedCount == 2 && !drainControl(options.control, controlPending, chip, line)) {
      watchedCount = 1;
    }
  }
  std::fflush(stdout);
  if (line.master >= 0) {
    ::close(line.master);
  }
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
