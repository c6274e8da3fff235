#include "link_keeper.h"

#include <cstdio>
#include <utility>

LinkKeeper::LinkKeeper(SerialLink& keptLink, int port, std::string portPath, int baud,
                       Clock::duration settlePause)
    : link(keptLink),
      portNumber(port),
      path(std::move(portPath)),
      baudRate(baud),
      settle(settlePause) {}

LinkChange LinkKeeper::keepAlive(Clock::time_point now) {
  switch (state) {
    case State::Up:
      if (!link.checkDeviceGone()) {
        return LinkChange::None;
      }
      std::fprintf(stderr, "[!] COM-port %d lost; opening it again every second\n", portNumber);
      std::fflush(stderr);
      loseDevice();
      nextTry = now;
      return LinkChange::Lost;
    case State::Lost:
      if (now >= nextTry) {
        tryToReopen(now);
      }
      return LinkChange::None;
    case State::Settling:
      if (link.checkDeviceGone()) {
        loseDevice();  // gone again before it was back: already said; the next try as due
        return LinkChange::None;
      }
      if (now < settledAt) {
        return LinkChange::None;
      }
      state = State::Up;
      std::fprintf(stderr, "[i] COM-port %d back\n", portNumber);
      std::fflush(stderr);
      return LinkChange::Back;
  }
  return LinkChange::None;
}

// The port is let go at once: the lock and the descriptor would otherwise
// keep a returning device's new node, or another program, from the port.
void LinkKeeper::loseDevice() {
  link.disconnect();
  state = State::Lost;
}

void LinkKeeper::tryToReopen(Clock::time_point now) {
  nextTry = now + kRetryEvery;
  if (link.openQuietly(path.c_str(), baudRate) == OpenFailure::None) {
    state = State::Settling;
    settledAt = now + settle;
  }
}
