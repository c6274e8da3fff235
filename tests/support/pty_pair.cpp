/*
 * Gives a test both ends of a pseudo-terminal: the slave stands in for a serial device and the
 * master for what is connected to it. Reads at the master go through waitReadable and readSome,
 * which hide interruptions by signals, and writes go through writeAll. The bytes can be taken
 * directly or by a background reader once startReading has been called, but both draw on the same
 * stream, so a byte one takes is lost to the other.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "descriptors.h"

namespace support {

namespace {

constexpr std::size_t kReadChunk = 4096;

bool waitReadable(int fd, Milliseconds timeout) {
  pollfd entry{fd, POLLIN, 0};
  int ready = 0;
  // An interrupted poll starts again with the full timeout, so signals can make the wait longer.
  do {
    ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // A hang-up without data left to read counts as not readable.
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

PtyPair::PtyPair() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    // Both stay -1 after a failure, so the destructor has nothing to close.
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

PtyPair::~PtyPair() {
  // The reader is ended before the pair's own descriptors are closed.
  masterReader.reset();
  closeDescriptor(slave_);
  closeDescriptor(master_);
}

termios PtyPair::slaveSettings() const {
  // Zeroed first, so a failed tcgetattr yields all-zero settings rather than random ones.
  termios settings{};
  ::tcgetattr(slave_, &settings);
  return settings;
}

bool PtyPair::setSlaveSettings(const termios& settings) {
  return ::tcsetattr(slave_, TCSANOW, &settings) == 0;
}

// A reader made by startReading has its own copy of the master, which this does not close.
void PtyPair::closeMaster() { closeDescriptor(master_); }

void PtyPair::closeSlave() { closeDescriptor(slave_); }

Bytes PtyPair::readAtMaster(std::size_t count, Milliseconds timeout) {
  Bytes received;
  unsigned char buffer[kReadChunk];
  // The timeout applies to each wait, not to the whole call. With count 10, a first read of 4
  // bytes leaves 6 wanted and allows the full timeout again; if it runs out, the 4 bytes are
  // returned.
  while (received.size() < count && waitReadable(master_, timeout)) {
    // Never asks for more than is still missing, so later bytes stay queued for the next call.
    const std::size_t wanted = std::min(count - received.size(), sizeof buffer);
    const ssize_t got = readSome(master_, buffer, wanted);
    if (got <= 0) {
      break;
    }
    received.insert(received.end(), buffer, buffer + got);
  }
  return received;
}

Bytes PtyPair::drainMaster(Milliseconds quiet) {
  // The count is out of reach, so reading ends at the first gap of length quiet, or on an error. A
  // sender that never pauses that long keeps it going.
  return readAtMaster(std::numeric_limits<std::size_t>::max(), quiet);
}

void PtyPair::startReading() {
  // A second call changes nothing while a reader exists.
  if (master_ >= 0 && !masterReader) {
    // The reader owns a copy; this one stays for what the far end sends.
    masterReader.emplace(::fcntl(master_, F_DUPFD_CLOEXEC, 0));
  }
}

bool PtyPair::sendFromFarEnd(const std::string& bytes) { return writeAll(master_, bytes); }

}  // namespace support
