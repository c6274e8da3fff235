#pragma once

#include <string>

#include "console_output.h"

// The link's own messages on stdout, through the console so that a reader who
// does not read never holds the link; in order with whatever the caller
// prints next.
namespace serial_link_messages {

inline void reportDeviceMissing(const char* path) {
  consoleOut("ERROR: Handle was not attached. Reason: %s not available.\n", path);
}

inline void reportOpenFailed() { consoleOut("ERROR!!!"); }

inline void reportSettingsUnreadable() { consoleOut("failed to get current serial parameters!"); }

inline void reportSettingsRejected() { consoleOut("ALERT: Could not set Serial Port parameters"); }

// The reason on stderr, for whoever reads it; stdout keeps the short words.
inline void reportReason(const std::string& reason) { consoleErr("[!] %s\n", reason.c_str()); }

}  // namespace serial_link_messages
