#pragma once

#include <chrono>
#include <string>

#include "serial_link.h"

// What one look at a kept link found.
enum class LinkChange { None, Lost, Back };

// Brings a link's device back when it goes away (a USB cable pulled, a board
// that re-enumerates after a brown-out), without ever waiting: the caller's
// loop calls keepAlive once a pass and runs on meanwhile. A lost device is
// said once on stderr, its port opened again as at start about once a second,
// and, once open, given the settle pause in the caller's time before it is
// back. A device that is there again but cannot be opened (held by another
// program, no permission) says why once, and again when the reason changes.
class LinkKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // link: connected to path (port portNumber, for the messages) at baudRate.
  LinkKeeper(SerialLink& link, int portNumber, std::string path, int baudRate,
             Clock::duration settle = std::chrono::milliseconds(kSettleMilliseconds));

  // One look: notices a device that went (a failed write, or a hang-up seen
  // now), tries the port again when a try is due, ends the settle pause.
  // Back is returned once, when the device can be sent to again.
  LinkChange keepAlive(Clock::time_point now);
  // False from the loss until the device is back and settled: what is sent
  // meanwhile would be lost, or reach a board still in its reset.
  bool isUp() const { return state == State::Up; }

  static constexpr std::chrono::milliseconds kRetryEvery{1000};

 private:
  enum class State { Up, Lost, Settling };

  void loseDevice();
  void tryToReopen(Clock::time_point now);
  void sayRefusal(OpenFailure failure);

  SerialLink& link;
  int portNumber;
  std::string path;
  int baudRate;
  Clock::duration settle;
  State state = State::Up;
  Clock::time_point nextTry;
  Clock::time_point settledAt;
  std::string refusalSaid;  // the last reason said for a refused return; empty when none
};
