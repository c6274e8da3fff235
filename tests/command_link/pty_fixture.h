#pragma once

// Real devices for the link tests: a pseudo-terminal pair, stdout caught in a
// file, and descriptor bookkeeping. No test here mocks the operating system.

#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The rate the link tests connect at, and how long they wait at the master:
// for bytes that are due, and for silence once nothing more should come.
inline constexpr int kBaudRate = 9600;
inline constexpr std::chrono::milliseconds kArrival{1000};
inline constexpr std::chrono::milliseconds kQuiet{50};

// A pty pair; the slave plays the serial port, the master the device on it.
class PseudoTerminal {
 public:
  PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal();

  bool isOpen() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slavePath() const { return slavePath_; }

  termios slaveSettings() const;
  bool setSlaveSettings(const termios& settings);

  // Hangs up the slave, as a device that was unplugged.
  void closeMaster();

  // What arrives at the master: up to `count` bytes, waiting at most
  // `timeout` for each part.
  Bytes readAtMaster(std::size_t count, std::chrono::milliseconds timeout);
  // Everything that arrives at the master before it stays quiet for `quiet`.
  Bytes drainMaster(std::chrono::milliseconds quiet);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// Sends fd 1 into a file while alive. written() reads the file without
// flushing stdio, so it shows only what the code under test flushed itself.
class StdoutCapture {
 public:
  StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  ~StdoutCapture();

  std::string written() const;

 private:
  int savedStdout_ = -1;
  int file_ = -1;
};

// Puts a descriptor on fd 0 while alive and restores what was there.
class StdinReplacement {
 public:
  explicit StdinReplacement(int fd);
  StdinReplacement(const StdinReplacement&) = delete;
  StdinReplacement& operator=(const StdinReplacement&) = delete;
  ~StdinReplacement();

 private:
  int savedStdin_ = -1;
};

// The number the next open() gets: equal before and after a call means the
// call left no descriptor open.
int lowestFreeDescriptor();

bool descriptorIsOpen(int fd);

// True when this open file description got the exclusive lock; the test then
// holds it until it closes `fd`.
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

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using Clock = std::chrono::steady_clock;

inline std::chrono::milliseconds millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}
