// Kept apart from <termios.h>: the kernel's termios2 is declared by headers that clash with it.
#include "line_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" int ioctl(int descriptor, unsigned long request, ...);

std::optional<LineSpeeds> lineSpeeds(int descriptor) {
  termios2 line{};
  if (::ioctl(descriptor, TCGETS2, &line) != 0) {
    return std::nullopt;
  }
  return LineSpeeds{line.c_ospeed, line.c_ispeed};
}

std::optional<LineSpeeds> lineSpeeds(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    return std::nullopt;
  }
  std::optional<LineSpeeds> speeds = lineSpeeds(descriptor);
  ::close(descriptor);
  return speeds;
}
