/*
 * Wraps raw Linux descriptors for tests: sending one into a temporary file, swapping stdin, making
 * temporary names, filling a pipe. Redirection rests on dup and dup2: a duplicate keeps the
 * original open under a spare number while its own number points elsewhere, and the duplicate is
 * later put back. A held descriptor is zero or more and a made name is non-empty, which the
 * clean-up code tests before it acts.
 */
#include "descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace support {

void closeDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool writeAll(int fd, const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  std::size_t sent = 0;
  // A short write moves the start on: if 4 of 10 bytes went, the next call offers 6 from offset 4.
  // A count of zero succeeds without writing.
  while (sent < count) {
    const ssize_t written = ::write(fd, next + sent, count - sent);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(written);
  }
  return true;
}

OutputCapture::OutputCapture(int capturedFd) : captured(capturedFd) {
  // Whatever stdio buffered belongs to the real descriptor, not to the capture.
  std::fflush(nullptr);
  saved = ::dup(captured);
  char name[] = "/tmp/servo-cam-output-XXXXXX";
  file = ::mkstemp(name);
  if (file >= 0) {
    ::unlink(name);
    ::dup2(file, captured);
  }
}

OutputCapture::~OutputCapture() {
  stop();
  closeDescriptor(file);
}

void OutputCapture::stop() {
  if (saved < 0) {
    return;
  }
  // Must come before dup2, while the number still leads to the file, so text left in stdio's
  // buffers ends up in the capture.
  std::fflush(nullptr);
  ::dup2(saved, captured);
  closeDescriptor(saved);
}

bool OutputCapture::waitFor(const std::string& text, Milliseconds timeout) const {
  return waitUntil([&] { return written().find(text) != std::string::npos; }, timeout);
}

std::string OutputCapture::written() const {
  std::string text;
  char buffer[256];
  off_t offset = 0;
  ssize_t got = 0;
  // The redirected number shares its file offset with this descriptor; pread leaves that offset
  // alone, so the next output still lands at the end.
  while ((got = ::pread(file, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

StdinReplacement::StdinReplacement(int fd) {
  savedStdin = ::dup(STDIN_FILENO);
  ::dup2(fd, STDIN_FILENO);
}

StdinReplacement::~StdinReplacement() {
  if (savedStdin >= 0) {
    ::dup2(savedStdin, STDIN_FILENO);
    closeDescriptor(savedStdin);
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
  // O_NOCTTY keeps a terminal from becoming the controlling one, and O_NONBLOCK keeps the open
  // from waiting for a carrier.
  return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

ScratchFile::ScratchFile() {
  char name[] = "/tmp/servo-cam-scratch-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd >= 0) {
    ::close(fd);
    filePath = name;
  }
}

ScratchFile::~ScratchFile() {
  if (!filePath.empty()) {
    ::unlink(filePath.c_str());
  }
}

DeviceName::DeviceName() {
  char name[] = "/tmp/servo-cam-device-XXXXXX";
  if (::mkdtemp(name) != nullptr) {
    folder = name;
    linkPath = folder + "/port";
  }
}

DeviceName::~DeviceName() {
  if (!folder.empty()) {
    remove();
    ::rmdir(folder.c_str());
  }
}

bool DeviceName::pointAt(const std::string& device) {
  // symlink refuses an existing name, so the old link has to go first.
  remove();
  return !linkPath.empty() && ::symlink(device.c_str(), linkPath.c_str()) == 0;
}

void DeviceName::remove() {
  if (!linkPath.empty()) {
    ::unlink(linkPath.c_str());
  }
}

FullPipe::FullPipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return;
  }
  reading = ends[0];
  writing = ends[1];
  const int flags = ::fcntl(writing, F_GETFL);
  ::fcntl(writing, F_SETFL, flags | O_NONBLOCK);
  // Linux writes up to 4096 bytes to a pipe whole or not at all, so this loop can stop with a
  // smaller gap left, which the single bytes then fill. Non-blocking mode makes a full pipe return
  // -1, ending both loops.
  const std::string filler(4096, 'x');
  for (ssize_t written = 0; written >= 0;) {
    written = ::write(writing, filler.data(), filler.size());
    filling += written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  for (ssize_t written = 0; written >= 0;) {
    written = ::write(writing, filler.data(), 1);
    filling += written > 0 ? 1 : 0;
  }
  ::fcntl(writing, F_SETFL, flags);
}

FullPipe::~FullPipe() {
  closeDescriptor(reading);
  closeDescriptor(writing);
}

std::string FullPipe::readUntil(const std::string& text, Milliseconds timeout) {
  const Deadline deadline(timeout);
  char buffer[65536];
  // Searching from filling skips the filler, so a text of x's cannot match it; until that much is
  // read, find returns npos.
  while (read.find(text, filling) == std::string::npos && !deadline.passed()) {
    pollfd watched{reading, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) {
      continue;
    }
    const ssize_t got = ::read(reading, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    read.append(buffer, static_cast<std::size_t>(got));
  }
  return read;
}

}  // namespace support
