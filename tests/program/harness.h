// Test harness for running real programs against real devices and windows.
//
// Pieces, each usable on its own:
//   TimedReader     drains a descriptor on its own thread, keeping every chunk with the time it
//                   arrived; waits for text or for the end.
//   Process         starts a program with its stdout and stderr captured (TimedReader each),
//                   optionally inside a private mount namespace whose /dev is a throw-away
//                   overlay with /dev/ttyS18 linked to a device of the test's choosing (or absent);
//                   waits for its exit with a time-out and kills it on time-out.
//   PseudoTerminal  an openpty pair; the slave is what the program opens as its serial port, the
//                   master is the far end, read with timestamps.
//   VirtualDisplay  an Xvfb server on a free display (picked by Xvfb through -displayfd).
//   runTool and the window helpers  xdotool / ImageMagick calls on a display: wait for a window
//                   by name, read its geometry, focus it and press a key, drag with the mouse,
//                   save a screenshot.
//
// Typical end-to-end run:
//   VirtualDisplay display;        if (auto why = display.start(); !why.ok) GTEST_SKIP() << ...;
//   PseudoTerminal port;           port.open(); port.startReading();
//   ProcessOptions options;        options.command = {binary}; options.display = display.name();
//                                  options.privateDev = true; options.serialDevice =
//                                  port.slavePath();
//   Process program;               program.start(options);
//   program.output().waitFor("[i] ok\n", ...); port.closeSlave();
//   auto window = waitForWindow(display.name(), "^capture$", ...); pressKey(...);
//   program.waitForExit(...);
// A far-end program that owns its own pty (a frame monitor) is run as a second Process without
// privateDev; the slave path it prints is then given as serialDevice.
//
// Every child is put in its own process group and gets SIGTERM when the thread that started it
// ends, so a crashed test leaves nothing running; start and wait for a child from one thread.
// Private /dev needs root (unshare, mount); privateDevSupported() tells whether it works here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// Success, or the reason for a failure.
struct Outcome {
  bool ok = true;
  std::string reason;
  static Outcome failure(std::string why) { return {false, std::move(why)}; }
};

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
  // Arrival time of the chunk that completed the first occurrence of needle, once it is there.
  std::optional<Clock::time_point> waitFor(const std::string& needle, Milliseconds timeout) const;
  // True once the descriptor reported end of file or an error (a pty master gives EIO on
  // hang-up), within timeout.
  bool waitForEnd(Milliseconds timeout) const;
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

struct ProcessOptions {
  std::vector<std::string> command;      // program (path or name on PATH) and its arguments
  std::vector<std::string> environment;  // NAME=VALUE, added to or replacing the test's own
  std::string display;                   // DISPLAY for the program; empty keeps the test's
  bool privateDev = false;   // run with a private /dev; the machine's /dev is never changed
  std::string serialDevice;  // with privateDev: what /dev/ttyS18 links to; empty: no ttyS18
  int passDescriptor = -1;   // handed to the program as descriptor 3, if set
};

// Exit status as a shell reports it: the code, or 128 + the signal number.
using ExitStatus = int;

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the program if it still runs.
  ~Process();

  Outcome start(const ProcessOptions& options);
  const TimedReader& output() const { return *stdoutReader; }
  const TimedReader& errors() const { return *stderrReader; }
  Clock::time_point startedAt() const { return started; }
  bool running() const { return pid > 0; }
  // The exit status, or nothing when it did not end in time (it is killed then).
  std::optional<ExitStatus> waitForExit(Milliseconds timeout);
  // The exit status if it ends within timeout; otherwise nothing, and it keeps running.
  std::optional<ExitStatus> exitWithin(Milliseconds timeout);
  // SIGTERM to the program's process group, then as waitForExit.
  std::optional<ExitStatus> terminate(Milliseconds grace);
  // SIGKILL to the program's process group; then reaps it.
  void kill();

 private:
  int pid = -1;
  Clock::time_point started{};
  std::string scratchDir;  // mount point for the private /dev's layers
  std::optional<TimedReader> stdoutReader;
  std::optional<TimedReader> stderrReader;
};

// Whether private /dev runs work on this machine (root, unshare, overlay); checked once.
Outcome privateDevSupported();

// Whether a program is on PATH.
Outcome toolAvailable(const std::string& name);

struct ToolResult {
  std::optional<ExitStatus> status;  // nothing: timed out
  std::string output;
  std::string errors;
  bool succeeded() const { return status && *status == 0; }
};

// Runs a short command to its end, with DISPLAY set when display is given.
ToolResult runTool(const std::vector<std::string>& command, const std::string& display = {},
                   Milliseconds timeout = Milliseconds(10000));

class PseudoTerminal {
 public:
  PseudoTerminal() = default;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal();

  Outcome open();
  const std::string& slavePath() const { return slaveName; }
  // Starts reading the master on a thread; far() then holds what the slave side sent.
  void startReading();
  const TimedReader& far() const { return *masterReader; }
  // Drops this side's own slave descriptor, so that the master sees a hang-up once every
  // other opener has closed it too.
  void closeSlave();

 private:
  int master = -1;
  int slave = -1;
  std::string slaveName;
  std::optional<TimedReader> masterReader;
};

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() { stop(); }

  static constexpr int kDefaultWidth = 2560;
  static constexpr int kDefaultHeight = 1024;

  Outcome start(int width = kDefaultWidth, int height = kDefaultHeight);
  void stop();
  const std::string& name() const { return displayName; }  // ":N"
  int width() const { return screenWidth; }
  int height() const { return screenHeight; }

 private:
  Process server;
  std::string displayName;
  int screenWidth = 0;
  int screenHeight = 0;
};

using WindowId = unsigned long;

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};

// First visible window whose name matches the regular expression, polled until timeout.
std::optional<WindowId> waitForWindow(const std::string& display, const std::string& namePattern,
                                      Milliseconds timeout);
std::optional<WindowGeometry> windowGeometry(const std::string& display, WindowId window);
// Focuses the window (no window manager needed) and presses and releases key (an X keysym
// name such as "Escape" or "a").
bool pressKey(const std::string& display, WindowId window, const std::string& key);
// Presses button 1 at from, moves through path with a short pause before each step, releases at
// the last point. Points are in window coordinates.
bool dragMouse(const std::string& display, WindowId window, Point from,
               const std::vector<Point>& path, Milliseconds stepPause = Milliseconds(30));
// Saves the window's contents as a PNG file.
bool saveScreenshot(const std::string& display, WindowId window, const std::string& pngPath);

}  // namespace harness
