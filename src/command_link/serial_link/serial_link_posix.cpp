// The serial link on POSIX systems, through termios.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "line_settings_posix.h"
#include "serial_link.h"
#include "wire_format.h"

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

// Opens without waiting for carrier, and stays non-blocking: a write waits
// for the line only as long as writeBytes allows, never in the kernel.
int openDevice(const char* path) {
  return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// flock keeps out other links and other processes, root included; TIOCEXCL
// additionally keeps out unprivileged openers that do not take the lock.
bool takeExclusiveAccess(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// A terminal another program made exclusive is held, though root may open it
// all the same: its owner's line must not be changed under it.
bool heldExclusiveElsewhere(int fd) {
  int exclusive = 0;
  return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// The exclusive flag lives on the terminal, not on the descriptor, and
// outlasts the close, even the one at a process's death, while anyone else (a
// pty master, a monitor) keeps the terminal open; the lock goes with the
// descriptor. So the terminals held exclusive are noted here, for a fatal
// signal to let go of them before the process dies. Slots hold fd + 1, so
// that zero means free.
constexpr int kExclusiveSlots = 8;
std::atomic<int> exclusiveTerminals[kExclusiveSlots];
// The terminal whose write has queued part of its block and waits for room
// (fd + 1, zero when none): a death then drops that part, or it would leave
// as half a frame once the device reads again.
std::atomic<int> partlyWrittenTerminal{0};
// The fatal-signal handler reads both; a lock inside them could deadlock it.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler's atomics must not lock");

// Every signal a process can catch whose default action ends it. The faults
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE) and SIGABRT are among them: the release
// below is async-signal-safe, and the fault then ends the process as before,
// with its core dump. A stack overflow cannot run it (there is no alternate
// stack), and SIGKILL cannot be caught.
constexpr int kFatalSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,  // SIGIO on Linux
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Only lock-free atomic loads, tcflush, ioctl and raise: tcflush and raise
// are on POSIX's list of async-signal-safe functions; ioctl is not listed,
// but the C library passes it straight to the kernel, as it does tcflush.
extern "C" void releaseExclusiveAndDie(int signalNumber) {
  const int partly = partlyWrittenTerminal.load();
  if (partly > 0) {
    ::tcflush(partly - 1, TCOFLUSH);
  }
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
void releaseExclusiveOnDeath(int signalNumber) {
  struct sigaction current {};
  if (::sigaction(signalNumber, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
      current.sa_handler != SIG_DFL) {
    return;
  }
  struct sigaction release {};
  release.sa_handler = releaseExclusiveAndDie;
  release.sa_flags = SA_RESETHAND;
  sigfillset(&release.sa_mask);
  ::sigaction(signalNumber, &release, nullptr);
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

using WriteClock = std::chrono::steady_clock;

// The write bound, plus the block's own time on the line at the line's speed
// (none when the speed cannot be read: the write then fails on its own).
WriteClock::duration writeAllowance(int fd, int length) {
  WriteClock::duration allowance = std::chrono::milliseconds(kWriteTimeoutMilliseconds);
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) {
    return allowance;
  }
  const speed_t speed = ::cfgetospeed(&settings);
  for (const BaudConstant& entry : kBaudConstants) {
    if (entry.speed == speed) {
      const long long bits = static_cast<long long>(length) * kLineBitsPerByte;
      allowance += std::chrono::microseconds(bits * 1000000LL / entry.baudRate);
    }
  }
  return allowance;
}

// Waits until the line takes bytes again; 0 then, otherwise ETIMEDOUT once
// the deadline has passed, or poll's error.
int awaitRoom(int fd, WriteClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WriteClock::now());
    if (left.count() <= 0) {
      return ETIMEDOUT;
    }
    // poll takes an int of milliseconds; a long block's deadline may lie further off.
    constexpr std::chrono::milliseconds kLongestPoll = std::chrono::minutes(1);
    pollfd watched{fd, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kLongestPoll).count()));
    if (ready > 0) {
      return 0;  // room, or a fault the next write reports
    }
    if (ready < 0 && errno != EINTR) {
      return errno;
    }
  }
}

// A hung-up terminal fails writes with EIO; a port whose driver went with its
// USB device, with ENXIO or ENODEV.
bool showsDeviceGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// Gives the output queue the write bound to drain, then drops what is left:
// closing a serial port waits for its queue, up to 30 s, while the device
// holds the line.
void letGoOfOutput(int fd) {
  constexpr long kDrainCheckNanoseconds = 10L * 1000 * 1000;
  const WriteClock::time_point deadline =
      WriteClock::now() + std::chrono::milliseconds(kWriteTimeoutMilliseconds);
  while (queuedBytes(fd, TIOCOUTQ) > 0) {
    if (WriteClock::now() >= deadline) {
      ::tcflush(fd, TCOFLUSH);
      return;
    }
    const timespec pause{0, kDrainCheckNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

void releasePortsOnFatalSignals() {
  for (int signalNumber : kFatalSignals) {
    releaseExclusiveOnDeath(signalNumber);
  }
#ifdef SIGRTMIN
  // Not constants on Linux: the C library keeps the lowest few for itself.
  for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; ++signalNumber) {
    releaseExclusiveOnDeath(signalNumber);
  }
#endif
}

OpenFailure SerialLink::openQuietly(const char* path, int baudRate) {
  disconnect();
  gone = false;
  openError = 0;

  const int fd = openDevice(path);
  if (fd < 0) {
    openError = errno;
    return errno == ENOENT ? OpenFailure::DeviceMissing : OpenFailure::OpenRefused;
  }
  handle = fd;

  // Checked before locking: a file that is no terminal fails as such even
  // while something else holds a lock on it (/dev/null, say).
  termios current{};
  if (::tcgetattr(fd, &current) != 0) {
    return failOpen(OpenFailure::SettingsUnreadable, errno);
  }

  // Held, either way, is what an unprivileged open of an exclusive terminal reports.
  if (heldExclusiveElsewhere(fd) || !takeExclusiveAccess(fd)) {
    return failOpen(OpenFailure::OpenRefused, EBUSY);
  }

  speed_t speed{};
  if (!findSpeed(baudRate, speed)) {
    return failOpen(OpenFailure::SettingsRejected, EINVAL);
  }
  errno = 0;
  if (!configureLine(fd, speed, current)) {
    // A change that did not take, in part, fails without an errno of its own.
    return failOpen(OpenFailure::SettingsRejected, errno != 0 ? errno : EINVAL);
  }

  // What was queued before the open (perhaps altered, from before the line
  // was raw) is dropped; what arrives from here on, the settle pause
  // included, stays for a reader.
  ::tcflush(fd, TCIFLUSH);

  // Set only once the link owns the port: a failed attempt must not clear
  // the flag of the link that holds it.
  markExclusive(fd);
  connected = true;
  return OpenFailure::None;
}

std::string systemErrorText(int error) { return std::strerror(error); }

std::string permissionHint(int error) {
#ifdef __linux__
  if (error == EACCES || error == EPERM) {
    return "serial ports belong to the group dialout: sudo usermod -aG dialout $USER, then log in "
           "again";
  }
#endif
  if (error == EBUSY) {
    return "another program holds the port";
  }
  return "";
}

bool SerialLink::writeBytes(const unsigned char* data, int length) {
  bytesWritten = 0;
  const int fd = static_cast<int>(handle);
  const WriteClock::time_point deadline = WriteClock::now() + writeAllowance(fd, length);
  while (static_cast<int>(bytesWritten) < length) {
    const ssize_t written = ::write(fd, data + bytesWritten, length - bytesWritten);
    if (written > 0) {
      bytesWritten += static_cast<std::uint32_t>(written);
      if (static_cast<int>(bytesWritten) < length) {
        partlyWrittenTerminal.store(fd + 1);
      }
      continue;
    }
    int error = written < 0 ? errno : EIO;
    if (error == EINTR) {
      continue;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      error = awaitRoom(fd, deadline);
      if (error == 0) {
        continue;
      }
    }
    commErrors = static_cast<std::uint32_t>(error);
    gone = gone || showsDeviceGone(error);
    commStatus.bytesInQueue = queuedBytes(fd, TIOCINQ);
    commStatus.bytesOutQueue = queuedBytes(fd, TIOCOUTQ);
    if (bytesWritten > 0) {
      // Part of the block waits in the output queue: dropped, so that no half
      // frame leaves once the device reads again. Whatever else still waits
      // there goes with it.
      ::tcflush(fd, TCOFLUSH);
    }
    partlyWrittenTerminal.store(0);
    return false;
  }
  partlyWrittenTerminal.store(0);
  return true;
}

bool SerialLink::checkDeviceGone() {
  if (connected && !gone) {
    // Only the hang-up is asked for; poll reports it whatever events are named.
    pollfd watched{static_cast<int>(handle), 0, 0};
    gone = ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLNVAL)) != 0;
  }
  return gone;
}

void SerialLink::disconnect() {
  if (connected) {
    letGoOfOutput(static_cast<int>(handle));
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
