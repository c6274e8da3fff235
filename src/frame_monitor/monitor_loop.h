#pragma once

#include <chrono>

// Where the bytes come from: a serial device or a pty master, read with
// readFromLine.
struct ByteSource {
  int fd = -1;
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

// True once a stop signal came.
bool stopWasRequested();

// Waits milliseconds, letting the stop signals in; false when one came.
bool pauseUnlessStopped(int milliseconds);
