#include "port_name.h"

#include <cstdio>

namespace {

// Wide enough for any int port number in either form.
constexpr std::size_t kPortPathCapacity = 32;

std::string formatPortPath(const char* format, long long number) {
  char path[kPortPathCapacity];
  std::snprintf(path, sizeof path, format, number);
  return path;
}

}  // namespace

std::string windowsPortPath(int portNumber) { return formatPortPath("\\\\.\\COM%lld", portNumber); }

std::string posixPortPath(int portNumber) {
  // Widened so that the minimum int has a predecessor.
  return formatPortPath("/dev/ttyS%lld", static_cast<long long>(portNumber) - 1);
}

std::string portDevicePath(int portNumber) {
#ifdef _WIN32
  return windowsPortPath(portNumber);
#else
  return posixPortPath(portNumber);
#endif
}
