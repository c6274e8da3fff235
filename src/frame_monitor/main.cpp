// servo-cam-monitor: shows the channel frames servo-cam sends, as the device
// on the far end of the line would receive them.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "console_output.h"
#include "listening_line.h"
#include "monitor_loop.h"
#include "monitor_options.h"
#include "pseudo_terminal.h"
#include "serial_link.h"
#include "wire_format.h"

namespace {

constexpr int kStatusEnded = 0;
constexpr int kStatusUnusable = 2;

int refuse(const char* format, const char* detail) {
  std::fprintf(stderr, "servo-cam-monitor: ");
  std::fprintf(stderr, format, detail);
  std::fprintf(stderr, "\n");
  return kStatusUnusable;
}

int monitorPseudoTerminal(std::chrono::steady_clock::time_point start) {
  const OwnPseudoTerminal terminal = openRawPseudoTerminal();
  if (terminal.masterFd < 0) {
    return refuse("cannot make a pseudo-terminal: %s", std::strerror(errno));
  }
  std::printf("pseudo-terminal for the program: %s\n", terminal.slavePath.c_str());
  std::fflush(stdout);
  ByteSource source;
  source.fd = terminal.masterFd;
  source.awaitsFirstOpener = true;
  const int status = monitorFrames(source, start);
  ::close(terminal.masterFd);
  return status;
}

// Names the common reasons before the link is asked, which prints only a
// short one on stdout.
bool deviceLooksUsable(const char* path) {
  if (::access(path, R_OK | W_OK) != 0) {
    std::fprintf(stderr, "servo-cam-monitor: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  return true;
}

// Opens path again about once a second until it opens as at start; false
// when a stop signal came first.
bool awaitDevice(SerialLink& link, const char* path, int baudRate) {
  constexpr int kRetryMilliseconds = 1000;
  while (pauseUnlessStopped(kRetryMilliseconds)) {
    if (link.openQuietly(path, baudRate) == OpenFailure::None) {
      return true;
    }
  }
  return false;
}

int monitorDevice(const MonitorOptions& options, std::chrono::steady_clock::time_point start) {
  const char* path = options.devicePath.c_str();
  if (!deviceLooksUsable(path)) {
    return kStatusUnusable;
  }
  // The settle pause comes after the receiver is on (CREAD may be off on a
  // real port), so that what the device sends in it is kept.
  SerialLink link(0);
  link.connectPath(path, options.baudRate);
  if (!link.isConnected()) {
    drainConsole();     // the link's reason, written by the console, comes first
    std::printf("\n");  // ends the link's reason, which has no line feed
    std::fflush(stdout);
    std::fprintf(stderr,
                 "servo-cam-monitor: cannot open %s as a serial line at %d baud: it is in use, "
                 "is no terminal, or does not take that speed\n",
                 path, options.baudRate);
    return kStatusUnusable;
  }
  for (;;) {
    const int fd = static_cast<int>(link.deviceHandle());
    if (!prepareForListening(fd)) {
      return refuse("cannot set %s up for listening", path);
    }
    if (!pauseUnlessStopped(kSettleMilliseconds)) {
      return kStatusEnded;
    }
    std::printf("listening on %s at %d baud, %s\n", path, options.baudRate, kLineFraming);
    std::fflush(stdout);
    ByteSource source;
    source.fd = fd;
    const int status = monitorFrames(source, start);
    if (status != kStatusEnded || stopWasRequested()) {
      return status;
    }
    // The line hung up: the device went (a USB adapter unplugged, say).
    link.disconnect();
    std::fprintf(stderr, "servo-cam-monitor: %s is gone; waiting for it to come back\n", path);
    if (!awaitDevice(link, path, options.baudRate)) {
      return kStatusEnded;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const ParsedArguments parsed = parseMonitorArguments(argc, argv);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "servo-cam-monitor: %s\n%s", parsed.error.c_str(), monitorUsage());
    return kStatusUnusable;
  }
  if (parsed.options.showHelp) {
    std::printf("%s", monitorUsage());
    return kStatusEnded;
  }
  if (parsed.options.showVersion) {
    std::printf("servo-cam-monitor %s\n", SERVO_CAM_VERSION);
    return kStatusEnded;
  }
  takeOverStopSignals();
  // After the stop signals, which stay the monitor's own; every other fatal
  // one lets go of a device's port first.
  releasePortsOnFatalSignals();
  if (parsed.options.devicePath.empty()) {
    return monitorPseudoTerminal(start);
  }
  return monitorDevice(parsed.options, start);
}
