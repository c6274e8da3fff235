/*
 * Runs the monitor as a child process and gives tests timed access to its output and its end. The
 * constructor forks and connects two pipes, and readLine keeps what it read past a line for the
 * next call. waitForExit alone collects the child and records its status; running() and the
 * destructor go through it. errorOutput reads until stderr closes, so it belongs after the child's
 * end.
 */
#include "monitor_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never negative, since poll would take that as no time limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

MonitorProcess::MonitorProcess(const std::vector<std::string>& arguments) {
  int out[2];
  int err[2];
  // The pipes' own descriptors close at exec; the copies that dup2 makes on stdout and stderr stay
  // open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return;
  }
  std::vector<char*> argv;
  std::string program = SERVO_CAM_MONITOR_PATH;
  argv.push_back(program.data());
  // execv takes pointers to writable characters, so the arguments are copied; the copies must
  // outlive the fork.
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  stdoutFd = out[0];
  stderrFd = err[0];
}

MonitorProcess::~MonitorProcess() {
  if (running()) {
    ::kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie is left.
    waitForExit(5000);
  }
  if (stdoutFd >= 0) ::close(stdoutFd);
  if (stderrFd >= 0) ::close(stderrFd);
}

std::optional<std::string> MonitorProcess::readLine(int timeoutMilliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (true) {
    // Buffered text comes first: if "a\nb\n" arrived in one read, the second call returns b
    // without polling.
    const auto end = pendingOutput.find('\n');
    if (end != std::string::npos) {
      std::string line = pendingOutput.substr(0, end);
      pendingOutput.erase(0, end + 1);
      return line;
    }
    pollfd watched{stdoutFd, POLLIN, 0};
    if (::poll(&watched, 1, millisecondsLeft(deadline)) <= 0) {
      return std::nullopt;
    }
    char chunk[512];
    const ssize_t count = ::read(stdoutFd, chunk, sizeof chunk);
    if (count <= 0) {
      return std::nullopt;
    }
    pendingOutput.append(chunk, static_cast<std::size_t>(count));
  }
}

std::string MonitorProcess::errorOutput() {
  std::string text;
  char chunk[512];
  ssize_t count = 0;
  while ((count = ::read(stderrFd, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(count));
  }
  return text;
}

std::optional<int> MonitorProcess::waitForExit(int timeoutMilliseconds) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  // Once the child is collected, later calls return the stored status without another waitpid.
  while (!reaped) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      reaped = true;
      // A child ended by a signal leaves exitStatus empty.
      if (WIFEXITED(status)) {
        exitStatus = WEXITSTATUS(status);
      }
      break;
    }
    if (done < 0 || Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exitStatus;
}

void MonitorProcess::sendSignal(int signal) { ::kill(pid, signal); }

bool MonitorProcess::running() {
  // A timeout of 0 checks once without sleeping.
  waitForExit(0);
  return pid > 0 && !reaped;
}

int monitorExitStatus(const std::vector<std::string>& arguments, std::string* errorOutput) {
  MonitorProcess monitor(arguments);
  const std::optional<int> status = monitor.waitForExit(10000);
  if (errorOutput != nullptr) {
    *errorOutput = monitor.errorOutput();
  }
  // -1 stands both for a timeout and for an end by signal.
  return status.value_or(-1);
}
