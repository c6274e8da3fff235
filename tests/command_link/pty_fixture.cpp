#include "pty_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

constexpr std::size_t kReadChunk = 4096;

void closeIfOpen(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

// One read that may return less than asked; 0 or less when nothing came.
ssize_t readSome(int fd, unsigned char* buffer, std::size_t capacity) {
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer, capacity);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    master_ = slave_ = -1;
    return;
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  char name[128] = {};
  if (::ptsname_r(master_, name, sizeof name) == 0) {
    slavePath_ = name;
  }
}

PseudoTerminal::~PseudoTerminal() {
  closeIfOpen(slave_);
  closeIfOpen(master_);
}

termios PseudoTerminal::slaveSettings() const {
  termios settings{};
  ::tcgetattr(slave_, &settings);
  return settings;
}

bool PseudoTerminal::setSlaveSettings(const termios& settings) {
  return ::tcsetattr(slave_, TCSANOW, &settings) == 0;
}

void PseudoTerminal::closeMaster() { closeIfOpen(master_); }

Bytes PseudoTerminal::readAtMaster(std::size_t count, std::chrono::milliseconds timeout) {
  Bytes received;
  unsigned char buffer[kReadChunk];
  while (received.size() < count && waitReadable(master_, timeout)) {
    const std::size_t wanted = std::min(count - received.size(), sizeof buffer);
    const ssize_t got = readSome(master_, buffer, wanted);
    if (got <= 0) {
      break;
    }
    received.insert(received.end(), buffer, buffer + got);
  }
  return received;
}

Bytes PseudoTerminal::drainMaster(std::chrono::milliseconds quiet) {
  Bytes received;
  unsigned char buffer[kReadChunk];
  while (waitReadable(master_, quiet)) {
    const ssize_t got = readSome(master_, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    received.insert(received.end(), buffer, buffer + got);
  }
  return received;
}

StdoutCapture::StdoutCapture() {
  // Whatever gtest buffered belongs to the real stdout, not to the capture.
  std::fflush(stdout);
  savedStdout_ = ::dup(STDOUT_FILENO);
  char name[] = "/tmp/servo-cam-stdout-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ >= 0) {
    ::unlink(name);
    ::dup2(file_, STDOUT_FILENO);
  }
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  if (savedStdout_ >= 0) {
    ::dup2(savedStdout_, STDOUT_FILENO);
  }
  closeIfOpen(savedStdout_);
  closeIfOpen(file_);
}

std::string StdoutCapture::written() const {
  std::string text;
  char buffer[256];
  off_t offset = 0;
  ssize_t got = 0;
  while ((got = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

StdinReplacement::StdinReplacement(int fd) {
  savedStdin_ = ::dup(STDIN_FILENO);
  ::dup2(fd, STDIN_FILENO);
}

StdinReplacement::~StdinReplacement() {
  if (savedStdin_ >= 0) {
    ::dup2(savedStdin_, STDIN_FILENO);
    closeIfOpen(savedStdin_);
  } else {
    // There was no stdin to begin with.
    ::close(STDIN_FILENO);
  }
}

int lowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  }
  return fd;
}

bool descriptorIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

bool lockExclusively(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

int openForTest(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

ScratchFile::ScratchFile() {
  char name[] = "/tmp/servo-cam-scratch-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) {
    ::close(fd);
    path_ = name;
  }
}

ScratchFile::~ScratchFile() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
  }
}
