// Time in tests: the program's pauses as the tests expect them (program_facts.h), the time
// between two points, and waiting with a time limit (one deadline type and one polling loop for
// every test that waits for something no descriptor or condition variable announces).
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "program_facts.h"

namespace support {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Often enough that a wait ends soon after its condition holds, seldom enough to stay cheap.
constexpr Milliseconds kPollInterval(10);

// A sleep may end this much early on the clock the tests read.
constexpr Milliseconds kTimerSlack(10);
// Reader threads may see a line a little after it was written.
constexpr Milliseconds kReadSlack(50);

inline Milliseconds millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<Milliseconds>(to - from);
}

inline Milliseconds millisecondsSince(Clock::time_point start) {
  return millisecondsBetween(start, Clock::now());
}

// A point timeout from now.
class Deadline {
 public:
  explicit Deadline(Milliseconds timeout) : end(Clock::now() + timeout) {}

  bool passed() const { return Clock::now() >= end; }
  // What is left of the time, never less than zero.
  Milliseconds left() const {
    const auto left = std::chrono::duration_cast<Milliseconds>(end - Clock::now());
    return left.count() > 0 ? left : Milliseconds(0);
  }
  Clock::time_point at() const { return end; }

 private:
  Clock::time_point end;
};

// Asks done() at once and then every interval until it says yes or timeout has passed; whether
// it said yes. done() is asked at least once, even with no time at all.
template <typename Condition>
bool waitUntil(Condition done, Milliseconds timeout, Milliseconds interval = kPollInterval) {
  const Deadline deadline(timeout);
  for (;;) {
    if (done()) {
      return true;
    }
    if (deadline.passed()) {
      return false;
    }
    std::this_thread::sleep_for(std::min(interval, deadline.left()));
  }
}

}  // namespace support
