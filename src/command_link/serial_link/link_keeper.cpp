#include "link_keeper.h"

#include <utility>

#include "console_output.h"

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
      consoleState(StateOf::Port, "[!] COM-port %d lost; opening it again every second\n",
                   portNumber);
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
      consoleState(StateOf::Port, "[i] COM-port %d back\n", portNumber);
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
  const OpenFailure failure = link.openQuietly(path.c_str(), baudRate);
  if (failure == OpenFailure::None) {
    refusalSaid.clear();
    state = State::Settling;
    settledAt = now + settle;
    return;
  }
  sayRefusal(failure);
}

// A missing device is still away, which the lost line has said; it makes the
// next refusal worth saying again.
void LinkKeeper::sayRefusal(OpenFailure failure) {
  if (failure == OpenFailure::DeviceMissing) {
    refusalSaid.clear();
    return;
  }
  std::string reason = openFailureText(path.c_str(), failure, link.lastOpenError());
  if (reason == refusalSaid) {
    return;
  }
  consoleState(StateOf::Port, "[!] COM-port %d is there but refused: %s\n", portNumber,
               reason.c_str());
  refusalSaid = std::move(reason);
}
