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

}  // namespace serial_link_messages
