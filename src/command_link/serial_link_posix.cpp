// The serial link on POSIX systems, through termios.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "line_settings_posix.h"
#include "serial_link.h"
#include "serial_link_messages.h"

using namespace serial_link_messages;

namespace {

struct BaudConstant {
  int baudRate;
  speed_t speed;
};

constexpr BaudConstant kBaudConstants[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800}, {921600, B921600},
#endif
};

bool findSpeed(int baudRate, speed_t& speed) {
  for (const BaudConstant& entry : kBaudConstants) {
    if (entry.baudRate == baudRate) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

// Opens without waiting for carrier, then makes writes block until done.
int openDevice(const char* path) {
  const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    const int savedErrno = errno;
    ::close(fd);
    errno = savedErrno;
    return -1;
  }
  return fd;
}

// flock keeps out other links and other processes, root included; TIOCEXCL
// additionally keeps out unprivileged openers that do not take the lock.
bool takeExclusiveAccess(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// The exclusive flag lives on the terminal, not on the descriptor, and
// outlasts the close, even the one at a process's death, while anyone else (a
// pty master, a monitor) keeps the terminal open; the lock goes with the
// descriptor. So the terminals held exclusive are noted here, for a stop
// signal to let go of them before the process dies. Slots hold fd + 1, so
// that zero means free.
constexpr int kExclusiveSlots = 8;
std::atomic<int> exclusiveTerminals[kExclusiveSlots];
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void releaseExclusiveAndStop(int signalNumber) {
  for (std::atomic<int>& slot : exclusiveTerminals) {
    const int held = slot.load();
    if (held > 0) {
      ::ioctl(held - 1, TIOCNXCL);
    }
  }
  // The handler was reset on entry: the signal, delivered again once this
  // returns, ends the process with its own status.
  ::raise(signalNumber);
}

// Only where the signal would end the process anyway: a signal the process
// ignores or handles itself keeps its behaviour.
void releaseExclusiveOnStopSignals() {
  static const bool installed = [] {
    for (int signalNumber : kStopSignals) {
      struct sigaction current {};
      if (::sigaction(signalNumber, nullptr, &current) != 0 ||
          (current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction release {};
      release.sa_handler = releaseExclusiveAndStop;
      release.sa_flags = SA_RESETHAND;
      sigemptyset(&release.sa_mask);
      ::sigaction(signalNumber, &release, nullptr);
    }
    return true;
  }();
  (void)installed;
}

void noteExclusive(int fd) {
  for (std::atomic<int>& slot : exclusiveTerminals) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) {
      return;
    }
  }
}

void forgetExclusive(int fd) {
  for (std::atomic<int>& slot : exclusiveTerminals) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) {
      return;
    }
  }
}

void markExclusive(int fd) {
  releaseExclusiveOnStopSignals();
  noteExclusive(fd);
  ::ioctl(fd, TIOCEXCL);
}

void releaseExclusive(int fd) {
  ::ioctl(fd, TIOCNXCL);
  forgetExclusive(fd);
}

// The speed, then the shared raw 8N1 recipe; the rest as it was.
void applyLineSettings(termios& settings, speed_t speed) {
  ::cfsetispeed(&settings, speed);
  ::cfsetospeed(&settings, speed);
  makeLineRaw(settings);
}

// tcsetattr succeeds when any part of the change took, so read it back.
bool lineSettingsTook(int fd, speed_t speed) {
  termios actual{};
  if (::tcgetattr(fd, &actual) != 0) {
    return false;
  }
  return ::cfgetospeed(&actual) == speed && ::cfgetispeed(&actual) == speed && isLineRaw(actual);
}

bool configureLine(int fd, speed_t speed, termios settings) {
  applyLineSettings(settings, speed);
  return ::tcsetattr(fd, TCSANOW, &settings) == 0 && lineSettingsTook(fd, speed);
}

std::uint32_t queuedBytes(int fd, unsigned long request) {
  int count = 0;
  return ::ioctl(fd, request, &count) == 0 && count > 0 ? static_cast<std::uint32_t>(count) : 0;
}

}  // namespace

void SerialLink::connectPath(const char* path, int baudRate) {
  disconnect();

  const int fd = openDevice(path);
  if (fd < 0) {
    if (errno == ENOENT) {
      reportDeviceMissing(path);
    } else {
      reportOpenFailed();
    }
    return;
  }
  handle = fd;

  // Checked before locking: a file that is no terminal fails as such even
  // while something else holds a lock on it (/dev/null, say).
  termios current{};
  if (::tcgetattr(fd, &current) != 0) {
    reportSettingsUnreadable();
    closeHandle();
    return;
  }

  if (!takeExclusiveAccess(fd)) {
    reportOpenFailed();
    closeHandle();
    return;
  }

  speed_t speed{};
  if (!findSpeed(baudRate, speed) || !configureLine(fd, speed, current)) {
    reportSettingsRejected();
    closeHandle();
    return;
  }

  // Set only once the link owns the port: a failed attempt must not clear
  // the flag of the link that holds it.
  markExclusive(fd);
  connected = true;
  pauseMilliseconds(settleMilliseconds);
}

bool SerialLink::writeBytes(const unsigned char* data, int length) {
  bytesWritten = 0;
  const int fd = static_cast<int>(handle);
  while (static_cast<int>(bytesWritten) < length) {
    const ssize_t written = ::write(fd, data + bytesWritten, length - bytesWritten);
    if (written > 0) {
      bytesWritten += static_cast<std::uint32_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    commErrors = written < 0 ? static_cast<std::uint32_t>(errno) : EIO;
    commStatus.bytesInQueue = queuedBytes(fd, TIOCINQ);
    commStatus.bytesOutQueue = queuedBytes(fd, TIOCOUTQ);
    return false;
  }
  return true;
}

void SerialLink::disconnect() {
  if (connected) {
    releaseExclusive(static_cast<int>(handle));
    connected = false;
  }
  closeHandle();
}

void SerialLink::closeHandle() {
  if (handle != kNoSerialHandle) {
    ::close(static_cast<int>(handle));
    handle = kNoSerialHandle;
  }
}

void pauseMilliseconds(int milliseconds) {
  timespec remaining{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}
