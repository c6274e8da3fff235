#pragma once

// Lines for standard output and standard error that never hold the caller: a
// terminal stopped with Ctrl-S, a full pipe or a slow reader only delays them.
// They are queued and written, in the order given, by a thread of their own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

enum class ConsoleStream { Out, Err };

// What a line tells the present state of, if anything: after a drop notice
// the newest dropped line of each is said again, so that the last word on
// the port and the camera is true.
enum class StateOf { Nothing, Port, Camera };

// Lines queued at most; past it new lines are dropped and counted, and the
// count is said on stderr as soon as the queue has room again.
inline constexpr std::size_t kConsoleQueueBound = 256;
// How long the end of a run waits for a reader to take what is queued.
inline constexpr std::chrono::milliseconds kConsoleFinishBound{1000};

// One writer thread for two descriptors. Not copyable: it owns the thread.
class ConsoleWriter {
 public:
  ConsoleWriter(int outFd, int errFd, std::size_t queueBound = kConsoleQueueBound);
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;
  // finish(kConsoleFinishBound).
  ~ConsoleWriter();

  // Queues text (a line, or the start of one) for stream; never waits for
  // the reader. Dropped, and counted, when the queue is full or finished.
  void print(ConsoleStream stream, std::string text, StateOf about = StateOf::Nothing);
  // Waits at most bound until everything queued has been written; true then.
  bool drain(std::chrono::milliseconds bound);
  // drain(bound), then stops the writer, a write it is blocked in included,
  // and joins it. Returns how many queued texts were left unwritten. Later
  // prints are dropped.
  std::size_t finish(std::chrono::milliseconds bound);
  // Texts dropped so far because the queue was full.
  std::size_t droppedCount() const;

 private:
  struct Entry {
    ConsoleStream stream;
    std::string text;
    StateOf about = StateOf::Nothing;
  };

  void writeQueued();
  void keepDroppedState(Entry entry);
  void queueDropNotice();
  int descriptorOf(ConsoleStream stream) const;

  const int outFd;
  const int errFd;
  const std::size_t bound;
  mutable std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable written;
  std::deque<Entry> entries;
  bool started = false;  // the writer waits for lines
  bool writing = false;
  std::atomic<bool> stopping{false};
  bool ended = false;
  std::size_t droppedTotal = 0;
  std::size_t droppedUnsaid = 0;
  std::deque<Entry> droppedStates;  // the newest dropped of each kind, oldest first
  std::thread writer;
};

#if defined(__GNUC__)
#define SERVO_CAM_PRINTF_FORMAT_AT(formatAt, firstAt) \
  __attribute__((format(printf, formatAt, firstAt)))
#else
#define SERVO_CAM_PRINTF_FORMAT_AT(formatAt, firstAt)
#endif
#define SERVO_CAM_PRINTF_FORMAT SERVO_CAM_PRINTF_FORMAT_AT(1, 2)

// The program's console, on descriptors 1 and 2: printf-style, for the
// program's every line. consoleOut replaces printf, consoleErr
// fprintf(stderr, ...).
void consoleOut(const char* format, ...) SERVO_CAM_PRINTF_FORMAT;
void consoleErr(const char* format, ...) SERVO_CAM_PRINTF_FORMAT;
// consoleErr for a line that tells the present state of the port or the camera.
void consoleState(StateOf about, const char* format, ...) SERVO_CAM_PRINTF_FORMAT_AT(2, 3);
// Waits at most bound until what the program printed has been written.
bool drainConsole(std::chrono::milliseconds bound = kConsoleFinishBound);
// At the end of a run: lets the reader take what is queued, within
// kConsoleFinishBound, then stops the console's writer.
void finishConsole();
