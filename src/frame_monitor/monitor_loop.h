#pragma once

#include <chrono>
#include <functional>

// Where the bytes come from: a descriptor to wait on and the read that takes
// them, returning the count, 0 when the far end closed, -1 on error.
struct ByteSource {
  int fd = -1;
  std::function<int(unsigned char*, int)> read;
  // A pseudo-terminal nobody has opened yet reads as closed; wait for the
  // first opener instead of ending.
  bool awaitsFirstOpener = false;
};

// Blocks SIGINT and SIGTERM outside the wait, so that they end the loop
// rather than the process. Call before anything is printed.
void takeOverStopSignals();

// Prints a line for every frame and every piece of damage until a stop
// signal or the far end closes (0), or reading fails (1).
int monitorFrames(const ByteSource& source, std::chrono::steady_clock::time_point start);
