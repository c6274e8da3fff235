/*
 * Puts a descriptor's terminal settings into the state the monitor reads in, and does the reads.
 * The settings are fetched, changed in memory and written back, then fetched again and compared,
 * because tcsetattr reports success as soon as any one of the changes was carried out.
 */
#include "listening_line.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "line_settings_posix.h"

namespace {

bool listeningTook(int fd) {
  termios actual{};
  if (::tcgetattr(fd, &actual) != 0) {
    return false;
  }
  // Comparing with both flags demands both; a nonzero test would pass with one.
  return isLineRaw(actual) && (actual.c_cflag & (CREAD | CLOCAL)) == (CREAD | CLOCAL) &&
         actual.c_cc[VMIN] == 1 && actual.c_cc[VTIME] == 0;
}

}  // namespace

void applyListening(termios& settings) {
  makeLineRaw(settings);
  settings.c_cflag |= CREAD | CLOCAL;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

bool prepareForListening(int fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) {
    return false;
  }
  applyListening(settings);
  // No flush: the link dropped what came before the open, and what arrives
  // from here on is the device's.
  return ::tcsetattr(fd, TCSANOW, &settings) == 0 && listeningTook(fd);
}

int readFromLine(int fd, unsigned char* buffer, int capacity) {
  const ssize_t count = ::read(fd, buffer, static_cast<size_t>(capacity));
  if (count < 0 && errno == EIO) {
    return 0;
  }
  return static_cast<int>(count);
}
