#include "console_output.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>
#include <vector>

#include "console_stream.h"

namespace {

// How often finish interrupts a write that waits, until the writer sees it.
constexpr std::chrono::milliseconds kInterruptEvery{10};
constexpr int kInterruptTries = 100;

// Longer than any line of the program, a path of PATH_MAX included; a longer
// one is cut, and keeps its line feed.
constexpr std::size_t kLongestLine = 8192;

using LineBuffer = std::vector<char>;

// What vsnprintf made of a line in text, length long: a line too long is cut, and keeps its
// line feed.
std::string lineOf(const LineBuffer& text, int length) {
  if (length <= 0) {
    return "";
  }
  if (static_cast<std::size_t>(length) < text.size()) {
    return std::string(text.data(), static_cast<std::size_t>(length));
  }
  std::string cut(text.data(), text.size() - 2);
  return cut + "\n";
}

// Made on first use and never destroyed: a line printed from a static
// destructor still finds it.
ConsoleWriter& programConsole() {
  static ConsoleWriter* const console = new ConsoleWriter(1, 2);
  return *console;
}

}  // namespace

ConsoleWriter::ConsoleWriter(int out, int err, std::size_t queueBound)
    : outFd(out), errFd(err), bound(queueBound) {
  prepareWriteInterrupts();
  writer = std::thread([this] { writeQueued(); });
  // Until the writer waits for its first line: what its start makes (a thread's handles and
  // its waits' under Windows) is made by then, not beside whatever the caller does next.
  std::unique_lock<std::mutex> lock(mutex);
  written.wait(lock, [this] { return started; });
}

ConsoleWriter::~ConsoleWriter() { finish(kConsoleFinishBound); }

void ConsoleWriter::print(ConsoleStream stream, std::string text, StateOf about) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopping || entries.size() >= bound) {
      ++droppedTotal;
      ++droppedUnsaid;
      if (about != StateOf::Nothing) {
        keepDroppedState({stream, std::move(text), about});
      }
      return;
    }
    entries.push_back({stream, std::move(text), about});
  }
  queued.notify_one();
}

// Only the newest dropped line about each thing is worth saying again.
void ConsoleWriter::keepDroppedState(Entry entry) {
  droppedStates.erase(
      std::remove_if(droppedStates.begin(), droppedStates.end(),
                     [&entry](const Entry& kept) { return kept.about == entry.about; }),
      droppedStates.end());
  droppedStates.push_back(std::move(entry));
}

// Queued by the writer as soon as it takes a line, which leaves room: said where the lines
// went missing, with no later line needed, and followed by the dropped states, so that what
// the reader sees last of the port and the camera is what holds now. It and they may go a
// few past the bound.
void ConsoleWriter::queueDropNotice() {
  if (droppedUnsaid == 0) {
    return;
  }
  char notice[96];
  std::snprintf(notice, sizeof notice, "[!] %zu lines of output dropped: nobody read them\n",
                droppedUnsaid);
  entries.push_back({ConsoleStream::Err, notice});
  droppedUnsaid = 0;
  for (Entry& state : droppedStates) {
    entries.push_back(std::move(state));
  }
  droppedStates.clear();
}

bool ConsoleWriter::drain(std::chrono::milliseconds waitBound) {
  std::unique_lock<std::mutex> lock(mutex);
  return written.wait_for(lock, waitBound,
                          [this] { return ended || (entries.empty() && !writing); }) &&
         entries.empty() && !writing;
}

std::size_t ConsoleWriter::finish(std::chrono::milliseconds waitBound) {
  drain(waitBound);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  queued.notify_all();
  if (!writer.joinable()) {
    return 0;
  }
  for (int tries = 0; tries < kInterruptTries; ++tries) {
    std::unique_lock<std::mutex> lock(mutex);
    if (written.wait_for(lock, kInterruptEvery, [this] { return ended; })) {
      break;
    }
    lock.unlock();
    interruptWrite(writer);
  }
  std::size_t left = 0;
  bool writerEnded = false;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    left = entries.size() + (writing ? 1 : 0);
    writerEnded = ended;
  }
  if (writerEnded) {
    writer.join();
  } else {
    // A platform that cannot interrupt the write: the process's end takes it.
    writer.detach();
  }
  return left;
}

std::size_t ConsoleWriter::droppedCount() const {
  const std::lock_guard<std::mutex> lock(mutex);
  return droppedTotal;
}

int ConsoleWriter::descriptorOf(ConsoleStream stream) const {
  return stream == ConsoleStream::Out ? outFd : errFd;
}

void ConsoleWriter::writeQueued() {
  std::unique_lock<std::mutex> lock(mutex);
  started = true;
  written.notify_all();
  for (;;) {
    queued.wait(lock, [this] { return stopping || !entries.empty(); });
    if (stopping) {
      break;
    }
    Entry entry = std::move(entries.front());
    entries.pop_front();
    queueDropNotice();
    writing = true;
    lock.unlock();
    // A text the descriptor refuses (a closed pipe, a full disk) is lost; the next is tried.
    const bool whole = writeWholeText(descriptorOf(entry.stream), entry.text, stopping);
    lock.lock();
    if (!whole && stopping) {
      entries.push_front(std::move(entry));  // cut short by the finish: left, as the rest
    }
    writing = false;
    written.notify_all();
  }
  ended = true;
  written.notify_all();
}

namespace {

std::string formattedLine(const char* format, std::va_list arguments) {
  LineBuffer text(kLongestLine);
  // clang's analyzer, run over many files at once, loses the caller's va_start.
  // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
  const int length = std::vsnprintf(text.data(), text.size(), format, arguments);
  return lineOf(text, length);
}

}  // namespace

void consoleOut(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string line = formattedLine(format, arguments);
  va_end(arguments);
  programConsole().print(ConsoleStream::Out, std::move(line));
}

void consoleErr(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string line = formattedLine(format, arguments);
  va_end(arguments);
  programConsole().print(ConsoleStream::Err, std::move(line));
}

void consoleState(StateOf about, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::string line = formattedLine(format, arguments);
  va_end(arguments);
  programConsole().print(ConsoleStream::Err, std::move(line), about);
}

bool drainConsole(std::chrono::milliseconds bound) { return programConsole().drain(bound); }

void finishConsole() { programConsole().finish(kConsoleFinishBound); }
