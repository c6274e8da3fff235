// What a descriptor delivers, read on a thread of its own with the time each chunk arrived.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"

namespace support {

struct TimedChunk {
  Clock::time_point at;
  std::string bytes;
};

// Reads a descriptor (which it then owns) on a thread until end of file or an error.
class TimedReader {
 public:
  explicit TimedReader(int fd);
  TimedReader(const TimedReader&) = delete;
  TimedReader& operator=(const TimedReader&) = delete;
  ~TimedReader();

  std::vector<TimedChunk> chunks() const;
  std::string text() const;
  // True once accepts(all text so far) holds, within timeout; false when timeout passes or the
  // descriptor ends first.
  bool waitForText(const std::function<bool(const std::string&)>& accepts,
                   Milliseconds timeout) const;
  // Arrival time of the chunk that completed the first occurrence of needle, once it is there.
  std::optional<Clock::time_point> waitFor(const std::string& needle, Milliseconds timeout) const;
  // True once the descriptor reported end of file or an error (a pty master gives EIO on
  // hang-up), within timeout.
  bool waitForEnd(Milliseconds timeout) const;
  // True once something has arrived and then nothing more for quiet, counted from the later of
  // the call and the last arrival; false when timeout passes first or the descriptor ends with
  // nothing read.
  bool waitForQuiet(Milliseconds quiet, Milliseconds timeout) const;
  // errno of the read that ended it; 0 for end of file or still running.
  int endError() const;

 private:
  void readUntilEnd();

  int fd;
  int wakeFds[2] = {-1, -1};  // written on destruction to stop a read that never ends
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<TimedChunk> received;
  std::string all;
  bool ended = false;
  int error = 0;
  std::thread thread;
};

// Hands out a reader's text line by line.
class LineReader {
 public:
  explicit LineReader(const TimedReader& source) : source(source) {}

  // The next line without its line feed; nothing when no further line is complete within
  // timeout or the descriptor ended first.
  std::optional<std::string> next(Milliseconds timeout);

 private:
  const TimedReader& source;
  std::size_t consumed = 0;
};

}  // namespace support
