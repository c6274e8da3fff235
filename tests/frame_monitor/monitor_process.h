#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// servo-cam-monitor run as a child with its stdout and stderr on pipes.
class MonitorProcess {
 public:
  explicit MonitorProcess(const std::vector<std::string>& arguments);
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;
  // Kills the child if it still runs.
  ~MonitorProcess();

  // The next stdout line without its line feed; none if it did not come in
  // time or stdout closed first.
  std::optional<std::string> readLine(int timeoutMilliseconds);
  // Everything the child wrote to stderr, once it has ended.
  std::string errorOutput();
  // The exit status; none if the child was still running at the deadline or
  // ended by a signal.
  std::optional<int> waitForExit(int timeoutMilliseconds);
  void sendSignal(int signal);
  bool running();

 private:
  pid_t pid = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  std::string pendingOutput;
  std::optional<int> exitStatus;
  bool reaped = false;
};

// The exit status of the monitor run with these arguments to its end.
int monitorExitStatus(const std::vector<std::string>& arguments, std::string* errorOutput);
