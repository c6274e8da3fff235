// Child processes for tests: a program started with its stdout and stderr read with timestamps
// (a TimedReader each), optionally inside a private mount namespace whose /dev is a throw-away
// overlay in which /dev/ttyS18 links to a device of the test's choosing (or is absent); waited
// for with a time-out and killed when dropped.
//
// Every child is put in its own process group and gets SIGTERM when the thread that started it
// ends, so a crashed test leaves nothing running; start and wait for a child from one thread.
// A private /dev needs root (unshare, mount); privateDevSupported() tells whether it works here.
// It is set up by scripts/private-dev.sh, the same script try-virtual-device.sh uses.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "outcome.h"
#include "timed_reader.h"

namespace support {

// The descriptor a child gets ProcessOptions::passDescriptor as.
constexpr int kPassedDescriptor = 3;

struct ProcessOptions {
  std::vector<std::string> command;      // program (path or name on PATH) and its arguments
  std::vector<std::string> environment;  // NAME=VALUE, added to or replacing the test's own
  std::string display;                   // DISPLAY for the program; empty keeps the test's
  bool privateDev = false;   // run with a private /dev; the machine's /dev is never changed
  std::string serialDevice;  // with privateDev: what /dev/ttyS18 links to; empty: no ttyS18
  int passDescriptor = -1;   // handed to the program as kPassedDescriptor, if set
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
  // Its stdout and stderr; only after a successful start.
  const TimedReader& output() const { return *stdoutReader; }
  const TimedReader& errors() const { return *stderrReader; }
  // Started and not yet seen to end.
  bool running();
  // The program's process id (the private /dev's set-up execs it); -1 before a start.
  pid_t id() const { return pid; }
  // The exit status, or nothing when it did not end in time (it is killed then).
  std::optional<ExitStatus> waitForExit(Milliseconds timeout);
  // The exit status if it ends within timeout; otherwise nothing, and it keeps running.
  std::optional<ExitStatus> exitWithin(Milliseconds timeout);
  // Sends signal to the program itself.
  void sendSignal(int signal);
  // SIGTERM to the program's process group, then as waitForExit.
  std::optional<ExitStatus> terminate(Milliseconds grace);
  // SIGKILL to the program's process group; then reaps it.
  void kill();

 private:
  void reaped(int waitStatus);

  pid_t pid = -1;
  std::optional<ExitStatus> exitStatus;  // once reaped
  std::string scratchDir;                // mount point for the private /dev's layers
  std::optional<TimedReader> stdoutReader;
  std::optional<TimedReader> stderrReader;
};

// The wait status of child (as waitpid gives it) once it has ended within timeout, reaping it;
// nothing while it runs on, or when it is no child of this process.
std::optional<int> waitStatusWithin(pid_t child, Milliseconds timeout);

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

}  // namespace support
