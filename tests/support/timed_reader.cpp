/*
 * Collects what a descriptor delivers on a background thread and lets other threads wait for it.
 * Each read is appended under one mutex both to a list of timed chunks and to a running string,
 * and then the waiters are woken to test that state again. When the loop ends it sets a flag that
 * releases them early. The line reader on top keeps only an offset into that string, so its source
 * must outlive it.
 */
#include "timed_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "descriptors.h"

namespace support {

TimedReader::TimedReader(int descriptor) : fd(descriptor) {
  if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
    wakeFds[0] = wakeFds[1] = -1;
  }
  thread = std::thread([this] { readUntilEnd(); });
}

TimedReader::~TimedReader() {
  if (wakeFds[1] >= 0) {
    const char stop = 0;
    (void)!::write(wakeFds[1], &stop, 1);
  }
  // Joined before the closes, because the thread polls and reads these descriptors until it
  // returns.
  thread.join();
  closeDescriptor(wakeFds[0]);
  closeDescriptor(wakeFds[1]);
  closeDescriptor(fd);
}

void TimedReader::readUntilEnd() {
  char buffer[4096];
  int endErrno = 0;
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    if (::poll(watched, wakeFds[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      endErrno = errno;
      break;
    }
    // Checked before the read, so a stop wins over data still waiting. With no pipe this entry is
    // not polled and stays 0.
    if (watched[1].revents != 0) {
      break;
    }
    // Reached on a hang-up or error as well as on data; the read's result tells them apart.
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({now, std::string(buffer, static_cast<std::size_t>(count))});
      all.append(buffer, static_cast<std::size_t>(count));
      changed.notify_all();
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    endErrno = count < 0 ? errno : 0;
    break;
  }
  std::lock_guard<std::mutex> lock(mutex);
  ended = true;
  error = endErrno;
  changed.notify_all();
}

std::vector<TimedChunk> TimedReader::chunks() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

std::string TimedReader::text() const {
  std::lock_guard<std::mutex> lock(mutex);
  return all;
}

bool TimedReader::waitForText(const std::function<bool(const std::string&)>& accepts,
                              Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate runs with the mutex held, so it must not call this reader's locking methods.
  changed.wait_for(lock, timeout, [&] { return accepts(all) || ended; });
  return accepts(all);
}

std::optional<Clock::time_point> TimedReader::waitFor(const std::string& needle,
                                                      Milliseconds timeout) const {
  const bool found = waitForText(
      [&](const std::string& text) { return text.find(needle) != std::string::npos; }, timeout);
  if (!found) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // The text only grows, so the match is still there. With chunks "ab" and "cd", needle "bc" ends
  // at 3; the sizes add up to 2, then 4, so the second chunk's time is returned.
  const std::size_t end = all.find(needle) + needle.size();
  std::size_t covered = 0;
  for (const TimedChunk& chunk : received) {
    covered += chunk.bytes.size();
    if (covered >= end) {
      return chunk.at;
    }
  }
  return std::nullopt;
}

bool TimedReader::waitForEnd(Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return ended; });
}

bool TimedReader::waitForQuiet(Milliseconds quiet, Milliseconds timeout) const {
  const Clock::time_point called = Clock::now();
  const Deadline deadline(timeout);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (ended) {
      return !received.empty();
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = deadline.at();
    if (!received.empty()) {
      // Called at 100 ms with the last arrival at 40 and a quiet of 50, this gives 150; a later
      // arrival moves it on.
      const Clock::time_point quietFrom = std::max(called, received.back().at) + quiet;
      if (now >= quietFrom) {
        return true;
      }
      wake = std::min(wake, quietFrom);
    }
    if (deadline.passed()) {
      return false;
    }
    changed.wait_until(lock, wake);
  }
}

int TimedReader::endError() const {
  std::lock_guard<std::mutex> lock(mutex);
  return error;
}

std::optional<std::string> LineReader::next(Milliseconds timeout) {
  const auto lineComplete = [this](const std::string& text) {
    return text.find('\n', consumed) != std::string::npos;
  };
  if (!source.waitForText(lineComplete, timeout)) {
    return std::nullopt;
  }
  const std::string text = source.text();
  const std::size_t end = text.find('\n', consumed);
  std::string line = text.substr(consumed, end - consumed);
  // Steps past the line feed: "a\nb" yields "a" and leaves 2, where the unfinished "b" waits.
  consumed = end + 1;
  return line;
}

}  // namespace support
