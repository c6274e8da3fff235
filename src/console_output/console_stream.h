#pragma once

// What the console's writer needs of the platform.
#include <atomic>
#include <string>
#include <thread>

// Writes text whole to fd, again after a short or interrupted write, until
// stop is set; false when it could not (a closed pipe, a full disk, stop).
bool writeWholeText(int fd, const std::string& text, const std::atomic<bool>& stop);

// Makes interruptWrite able to end a write that waits for its reader; called
// before the writer starts.
void prepareWriteInterrupts();
// Ends a write that writer is blocked in, if the platform can.
void interruptWrite(std::thread& writer);
