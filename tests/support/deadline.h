// Waiting with a time limit: one deadline type and one polling loop for every test that waits
// for something no descriptor or condition variable announces.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace support {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Often enough that a wait ends soon after its condition holds, seldom enough to stay cheap.
constexpr Milliseconds kPollInterval(10);

inline Milliseconds millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<Milliseconds>(Clock::now() - start);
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
