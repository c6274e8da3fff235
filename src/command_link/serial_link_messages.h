#pragma once

#include <cstdio>

// The link's own messages; each is flushed at once so that it reaches a pipe
// or a log in order with whatever the caller prints next.
namespace serial_link_messages {

inline void reportDeviceMissing(const char* path) {
  std::printf("ERROR: Handle was not attached. Reason: %s not available.\n", path);
  std::fflush(stdout);
}

inline void reportOpenFailed() {
  std::printf("ERROR!!!");
  std::fflush(stdout);
}

inline void reportSettingsUnreadable() {
  std::printf("failed to get current serial parameters!");
  std::fflush(stdout);
}

inline void reportSettingsRejected() {
  std::printf("ALERT: Could not set Serial Port parameters");
  std::fflush(stdout);
}

// A write gives up when its block has not been taken after this long plus
// the block's own time on the line: short for a user, long against a frame's
// 3.1 ms at 9600 baud.
inline constexpr int kWriteTimeoutMilliseconds = 300;
// Start bit, eight data bits, stop bit.
inline constexpr int kBitsPerByte = 10;

}  // namespace serial_link_messages
