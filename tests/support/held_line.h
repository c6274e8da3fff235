// A far end that never reads: the pseudo-terminal's buffer towards the master filled through the
// test's own slave descriptor, so that the next write at the slave finds no room at all.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>

#include "pty_pair.h"

namespace support {

// What the line is filled with: a byte no frame starts with.
constexpr unsigned char kFillByte = 0x55;

// Writes at pty's slave until the line takes no more, not even a single byte, and not after a
// pause either (the kernel moves what is queued on to the master's side a little later, which
// makes room again). Output processing is turned off first, as a link has it: a write through
// it stops short of room a raw write still finds. Returns how many bytes went in.
inline std::size_t fillLine(PtyPair& pty) {
  constexpr std::size_t kChunk = 4096;
  constexpr std::chrono::milliseconds kSettle(100);
  termios settings = pty.slaveSettings();
  settings.c_oflag &= ~OPOST;
  pty.setSlaveSettings(settings);
  const int flags = ::fcntl(pty.slave(), F_GETFL);
  ::fcntl(pty.slave(), F_SETFL, flags | O_NONBLOCK);
  const Bytes chunk(kChunk, kFillByte);
  std::size_t filled = 0;
  for (std::size_t before = 1; filled != before;) {
    before = filled;
    for (const std::size_t size : {kChunk, std::size_t{1}}) {
      for (ssize_t written = 0; written >= 0 || errno == EINTR;) {
        written = ::write(pty.slave(), chunk.data(), size);
        filled += written > 0 ? static_cast<std::size_t>(written) : 0;
      }
    }
    std::this_thread::sleep_for(kSettle);
  }
  ::fcntl(pty.slave(), F_SETFL, flags);
  return filled;
}

}  // namespace support
