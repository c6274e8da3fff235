/*
 * Reads a line until it closes, fails or a stop signal comes, and prints each decoded event with
 * its time. SIGINT and SIGTERM stay blocked except inside ppoll, which swaps in waitMask while it
 * waits; the handler just sets stopRequested, which the loops test between waits.
 * takeOverStopSignals has to run first, since it fills waitMask and installs the handler.
 */
#include "monitor_loop.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "frame_decoder.h"
#include "listening_line.h"
#include "monitor_lines.h"

namespace {

constexpr int kReadChunk = 256;
constexpr long kOpenerCheckNanoseconds = 50L * 1000 * 1000;

// A type that a handler may write while the main code reads it. Nothing sets it back to 0, so one
// stop also ends later pauses and loops.
volatile std::sig_atomic_t stopRequested = 0;
sigset_t waitMask;  // the mask during the wait: the stop signals let through

void requestStop(int /*signal*/) { stopRequested = 1; }

enum class Readiness { kData, kClosed, kQuiet, kInterrupted, kFailed };

// One wait; signals are only let in here, so a stop is never missed.
Readiness waitForBytes(int fd, const timespec* timeout) {
  pollfd watched{fd, POLLIN, 0};
  // ppoll changes the mask and starts waiting as one atomic step. Unblocking first and polling
  // afterwards would leave a gap in which a signal could be handled and the wait would still
  // sleep.
  const int ready = ::ppoll(&watched, 1, timeout, &waitMask);
  if (ready < 0) {
    return errno == EINTR ? Readiness::kInterrupted : Readiness::kFailed;
  }
  if (ready == 0) {
    return Readiness::kQuiet;
  }
  // Tested before the hang-up, because both can be reported together: bytes that came before the
  // close are still read.
  if ((watched.revents & POLLIN) != 0) {
    return Readiness::kData;
  }
  if ((watched.revents & POLLNVAL) != 0) {
    return Readiness::kFailed;
  }
  return Readiness::kClosed;
}

void pauseForOpener() {
  const timespec pause{0, kOpenerCheckNanoseconds};
  ::ppoll(nullptr, 0, &pause, &waitMask);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printLine(std::chrono::steady_clock::time_point start, const DecodedEvent& event) {
  std::printf("%s\n", monitorLine(secondsSince(start), event).c_str());
  std::fflush(stdout);
}

void reportReadFailure() {
  std::fprintf(stderr, "servo-cam-monitor: reading failed: %s\n", std::strerror(errno));
}

}  // namespace

void takeOverStopSignals() {
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  // waitMask holds the mask from before the block. Removing both signals lets them through even
  // when the process was started with them blocked.
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
}

bool stopWasRequested() { return stopRequested != 0; }

bool pauseUnlessStopped(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  constexpr long long kNanosecondsPerSecond = 1000LL * 1000 * 1000;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
  // Another signal can end a wait early, so the time left is worked out again from the fixed
  // deadline.
  for (auto left = until - Clock::now(); stopRequested == 0 && left > Clock::duration::zero();
       left = until - Clock::now()) {
    const long long nanoseconds = std::chrono::nanoseconds(left).count();
    // 1500 ms left becomes 1 s and 500000000 ns, as the nanosecond part must stay below one
    // second.
    const timespec wait{static_cast<time_t>(nanoseconds / kNanosecondsPerSecond),
                        static_cast<long>(nanoseconds % kNanosecondsPerSecond)};
    ::ppoll(nullptr, 0, &wait, &waitMask);
  }
  return stopRequested == 0;
}

int monitorFrames(const ByteSource& source, std::chrono::steady_clock::time_point start) {
  FrameDecoder decoder;
  unsigned char buffer[kReadChunk];
  bool opened = !source.awaitsFirstOpener;
  const timespec openerCheck{0, kOpenerCheckNanoseconds};
  int status = 0;
  while (!stopRequested) {
    const Readiness readiness = waitForBytes(source.fd, opened ? nullptr : &openerCheck);
    if (readiness == Readiness::kFailed) {
      reportReadFailure();
      status = 1;
      break;
    }
    if (readiness == Readiness::kInterrupted) {
      continue;
    }
    if (readiness == Readiness::kQuiet) {
      opened = true;  // a slave nobody holds would have read as closed
      continue;
    }
    const int count =
        readiness == Readiness::kData ? readFromLine(source.fd, buffer, kReadChunk) : 0;
    if (count > 0) {
      opened = true;
      for (const DecodedEvent& event : decoder.feed(buffer, static_cast<std::size_t>(count))) {
        printLine(start, event);
      }
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (count < 0) {
      reportReadFailure();
      status = 1;
      break;
    }
    if (opened) {
      break;  // the far end closed
    }
    // A closed master makes ppoll return at once, so without this pause the loop would spin until
    // someone opens the slave.
    pauseForOpener();
  }
  if (const auto event = decoder.finish()) {
    printLine(start, *event);
  }
  return status;
}
