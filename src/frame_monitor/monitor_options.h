#pragma once

#include <string>

inline constexpr int kDefaultMonitorBaud = 9600;

struct MonitorOptions {
  bool showHelp = false;
  bool showVersion = false;
  std::string devicePath;  // empty: make a pseudo-terminal instead
  int baudRate = kDefaultMonitorBaud;
};

// The options, or why the arguments make none (empty when they do).
struct ParsedArguments {
  MonitorOptions options;
  std::string error;
};

ParsedArguments parseMonitorArguments(int argc, const char* const* argv);

// What --help prints.
const char* monitorUsage();
