/*
 * Turns the command line into options or one error text. The arguments are taken from left to
 * right, and the first help or version request or the first error ends the parse, so whatever
 * follows it is not looked at. The rule that a speed needs a device is tested after the loop,
 * because the two may come in either order.
 */
#include "monitor_options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kBaudOption = "--baud";
constexpr const char* kBaudOptionWithValue = "--baud=";

// A whole positive decimal number that fits an int, or 0.
int parseBaudRate(const char* text) {
  // strtol would skip leading blanks and accept a sign, so the first character must be a digit:
  // "+9600" gives 0. Empty text ends here too, as its terminating null is no digit.
  if (*text < '0' || *text > '9') {
    return 0;
  }
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise count against a good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // "9600x" stops at the x and fails the end test; 3000000000 fits a 64-bit long but is above
  // INT_MAX.
  if (errno != 0 || *end != '\0' || value <= 0 || value > INT_MAX) {
    return 0;
  }
  return static_cast<int>(value);
}

bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

ParsedArguments failure(const std::string& error) {
  ParsedArguments parsed;
  parsed.error = error;
  return parsed;
}

}  // namespace

ParsedArguments parseMonitorArguments(int argc, const char* const* argv) {
  ParsedArguments parsed;
  // Kept apart from baudRate, whose default looks the same as that speed given by hand.
  bool baudGiven = false;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
      parsed.options.showHelp = true;
      return parsed;
    }
    if (std::strcmp(argument, "--version") == 0) {
      parsed.options.showVersion = true;
      return parsed;
    }
    const char* baudText = nullptr;
    if (std::strcmp(argument, kBaudOption) == 0) {
      if (i + 1 == argc) {
        return failure("--baud needs a number");
      }
      // The next argument is taken as the value whatever it looks like, so "--baud --help" is an
      // error about the number, not a request for help.
      baudText = argv[++i];
    } else if (startsWith(argument, kBaudOptionWithValue)) {
      baudText = argument + std::strlen(kBaudOptionWithValue);
    } else if (argument[0] == '-') {
      return failure(std::string("unknown option ") + argument);
    } else if (!parsed.options.devicePath.empty()) {
      return failure(std::string("one device only, but got also ") + argument);
    } else if (argument[0] == '\0') {
      // Stored, an empty path would look like no device at all and select the pseudo-terminal.
      return failure("the device path is empty");
    } else {
      parsed.options.devicePath = argument;
      continue;
    }
    parsed.options.baudRate = parseBaudRate(baudText);
    if (parsed.options.baudRate == 0) {
      return failure(std::string("--baud needs a positive whole number, not \"") + baudText + "\"");
    }
    baudGiven = true;
  }
  if (baudGiven && parsed.options.devicePath.empty()) {
    return failure("--baud applies to a DEVICE; a pseudo-terminal has no speed");
  }
  return parsed;
}

const char* monitorUsage() {
  // Static, so the pointer returned stays valid after the call.
  static const std::string usage =
      "Usage: servo-cam-monitor [--baud N] [DEVICE]\n"
      "Shows the channel frames servo-cam sends, one line each as it arrives:\n"
      "the time since start, the channel and pin, the value and the bytes.\n"
      "Damaged bytes get a line of their own.\n"
      "\n"
      "  DEVICE     a serial device to listen on, e.g. /dev/ttyUSB0, opened\n"
      "             exclusively at N baud, " +
      std::string(kLineFraming) +
      ", raw. Without DEVICE a\n"
      "             pseudo-terminal is made and its path printed: give that\n"
      "             path to the program as its port.\n"
      "  --baud N   the speed of DEVICE (default " +
      std::to_string(kLineBaudRate) +
      ")\n"
      "  --help     this text\n"
      "  --version  the version of servo-cam it belongs to\n"
      "\n"
      "Ends on Ctrl-C, or when the far end closes the line.\n"
      "Exit status: 0 when ended so, 1 when reading fails, 2 for a bad\n"
      "argument or a device that cannot be opened.\n"
      "\n"
      "More in the manual page: man servo-cam-monitor\n";
  return usage.c_str();
}
