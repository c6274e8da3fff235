// Descriptor bookkeeping for tests: closing, writing whole, catching stdout or stderr, swapping
// stdin, and telling whether a call left a descriptor behind.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

#include "deadline.h"

namespace support {

// Closes fd if it is open and marks it closed (-1).
void closeDescriptor(int& fd);

// Writes all of the bytes, again after a partial write or EINTR; false on any other failure.
bool writeAll(int fd, const void* bytes, std::size_t count);
inline bool writeAll(int fd, const std::string& bytes) {
  return writeAll(fd, bytes.data(), bytes.size());
}

// Sends a descriptor of this process (stdout, stderr) into a file until stop() or destruction.
// written() reads the file without flushing stdio, so it shows only what the code under test
// flushed itself; it still does after stop().
class OutputCapture {
 public:
  explicit OutputCapture(int capturedFd);
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture();

  std::string written() const;
  // True once text shows in what was written, within timeout; for output from another thread.
  bool waitFor(const std::string& text, Milliseconds timeout) const;
  // Puts the descriptor back as it was.
  void stop();

 private:
  int captured;
  int saved = -1;
  int file = -1;
};

class StdoutCapture : public OutputCapture {
 public:
  StdoutCapture() : OutputCapture(STDOUT_FILENO) {}
};

class StderrCapture : public OutputCapture {
 public:
  StderrCapture() : OutputCapture(STDERR_FILENO) {}
};

// Puts a descriptor on fd 0 while alive and restores what was there.
class StdinReplacement {
 public:
  explicit StdinReplacement(int fd);
  StdinReplacement(const StdinReplacement&) = delete;
  StdinReplacement& operator=(const StdinReplacement&) = delete;
  ~StdinReplacement();

 private:
  int savedStdin = -1;
};

// The number the next open() gets: equal before and after a call means the call left no
// descriptor open.
int lowestFreeDescriptor();

bool descriptorIsOpen(int fd);

// True when this open file description got the exclusive lock; the test then holds it until it
// closes fd.
bool lockExclusively(int fd);

// Opens path read-write for a test; -1 on failure.
int openForTest(const std::string& path);

// A new empty regular file, removed again on destruction.
class ScratchFile {
 public:
  ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  const std::string& path() const { return filePath; }

 private:
  std::string filePath;
};

// A device's name that comes and goes, as a USB board's node does (or the udev link to it): a
// symbolic link in a scratch folder of its own, pointed at a device or at nothing. path() is
// empty when the folder could not be made.
class DeviceName {
 public:
  DeviceName();
  DeviceName(const DeviceName&) = delete;
  DeviceName& operator=(const DeviceName&) = delete;
  ~DeviceName();

  const std::string& path() const { return linkPath; }
  // The name now leads to device; true when it does.
  bool pointAt(const std::string& device);
  // The name is gone.
  void remove();

 private:
  std::string folder;
  std::string linkPath;
};

// A pipe whose reader has not read: full to the last byte, blocking again, so that the next
// write to writeEnd() waits until readUntil takes the filling.
class FullPipe {
 public:
  FullPipe();
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  ~FullPipe();

  bool isOpen() const { return writing >= 0; }
  int writeEnd() const { return writing; }
  std::size_t filled() const { return filling; }
  // Reads what the pipe holds, the filling included, until text shows past the filling or
  // timeout passes; returns all that was read.
  std::string readUntil(const std::string& text, Milliseconds timeout);

 private:
  int reading = -1;
  int writing = -1;
  std::size_t filling = 0;
  std::string read;
};

}  // namespace support
