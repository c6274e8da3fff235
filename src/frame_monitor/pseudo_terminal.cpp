#include "pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "listening_line.h"

namespace {

termios rawSettings() {
  termios settings{};
  applyListening(settings);
  return settings;
}

void closeKeepingErrno(int fd) {
  const int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
}

}  // namespace

OwnPseudoTerminal openRawPseudoTerminal() {
  termios settings = rawSettings();
  int masterFd = -1;
  int slaveFd = -1;
  if (::openpty(&masterFd, &slaveFd, nullptr, &settings, nullptr) != 0) {
    return {};
  }
  char path[64];
  const bool named = ::ttyname_r(slaveFd, path, sizeof path) == 0;
  // openpty has applied settings to the slave, and on Linux the master's
  // termios calls reach the slave's too: the master needs no call of its own.
  const bool configured = ::fcntl(masterFd, F_SETFD, FD_CLOEXEC) == 0;
  // The monitor holds no slave descriptor, so the program's close is a hang-up
  // on the master.
  closeKeepingErrno(slaveFd);
  if (!named || !configured) {
    closeKeepingErrno(masterFd);
    return {};
  }
  return {masterFd, path};
}
