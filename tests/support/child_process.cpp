/*
 * Starts programs for tests, collects what they print and makes sure they end. Process::start
 * resolves the program, builds its arguments and environment, then forks; the parent keeps the
 * read ends of two pipes in readers. Everything after that hangs on pid: the waiting methods poll
 * through waitStatusWithin, and reaped() stores the decoded status and sets pid back to -1, which
 * lets the same object start again. runTool and privateDevSupported wrap one whole run: start,
 * wait for the exit, then wait for the readers before using their text.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "descriptors.h"

namespace support {

namespace {

// Shorter than the default kPollInterval of 10 ms, so an exit is noticed sooner.
constexpr Milliseconds kExitPollInterval(5);
constexpr Milliseconds kProbeTimeout(10000);
constexpr Milliseconds kReaderDrainTimeout(2000);
// Also what the child exits with when its parent is already gone, so a 127 does not prove that the
// exec failed.
constexpr int kExecFailedStatus = 127;
constexpr int kSignalStatusBase = 128;
// As real root an overlay on /dev; scripts/private-dev.sh knows the other way too.
constexpr const char* kPrivateDevMethod = "overlay";

// A name with a slash is checked as it stands and PATH is not searched. Otherwise the first
// executable match wins, and an empty PATH entry means the current directory: "/usr/bin::/bin"
// tries /usr/bin, then ".", then /bin. An empty result means not found.
std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* path = ::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// The test's environment with the given NAME=VALUE entries added or replaced.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  // The map holds the latest entry for a name and order holds where the name first appeared, so an
  // override takes the place of the old value and no name occurs twice.
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    // Without a '=' find gives npos, and the whole entry serves as the name.
    const std::string name = entry.substr(0, entry.find('='));
    if (byName.find(name) == byName.end()) {
      order.push_back(name);
    }
    byName[name] = entry;
  };
  for (char** entry = environ; *entry; ++entry) {
    put(*entry);
  }
  for (const std::string& entry : overrides) {
    put(entry);
  }
  std::vector<std::string> merged;
  merged.reserve(order.size());
  for (const std::string& name : order) {
    merged.push_back(byName[name]);
  }
  return merged;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unchanged while it is used. The closing null is what execve needs to find the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// A program that returns 3 gives 3; one ended by SIGTERM (15) gives 128 + 15 = 143.
ExitStatus decodeWaitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);
}

}  // namespace

std::optional<int> waitStatusWithin(pid_t child, Milliseconds timeout) {
  std::optional<int> waitStatus;
  bool noSuchChild = false;
  waitUntil(
      [&] {
        int status = 0;
        // WNOHANG gives 0 while the child runs on, which keeps the polling going. An error other
        // than EINTR ends it at once, as more waiting could not bring a status.
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
          waitStatus = status;
        }
        noSuchChild = done < 0 && errno != EINTR;
        return waitStatus || noSuchChild;
      },
      timeout, kExitPollInterval);
  return waitStatus;
}

Process::~Process() {
  if (pid > 0) {
    kill();
  }
}

Outcome Process::start(const ProcessOptions& options) {
  // running() also reaps a child that has ended meanwhile, which frees the object for another
  // start.
  if (running() || options.command.empty()) {
    return Outcome::failure("process already running or no command given");
  }
  // Searched before the fork because execve takes a path and does not look at PATH, and because
  // the search allocates memory, which the child must not do.
  const std::string program = findOnPath(options.command.front());
  if (program.empty()) {
    return Outcome::failure(options.command.front() + " not found");
  }

  std::vector<std::string> arguments;
  if (options.privateDev) {
    const std::string unshare = findOnPath("unshare");
    const std::string shell = findOnPath("sh");
    if (unshare.empty() || shell.empty()) {
      return Outcome::failure("unshare or sh not found");
    }
    // An array rather than a pointer to a literal, since mkdtemp writes the chosen name into it.
    char scratchTemplate[] = "/tmp/servo-dev-XXXXXX";
    if (::mkdtemp(scratchTemplate) == nullptr) {
      return Outcome::failure(std::string("mkdtemp: ") + std::strerror(errno));
    }
    scratchDir = scratchTemplate;
    // The last argument is the user to run as: none, the program runs as the test does.
    arguments = {unshare,
                 "-m",
                 "--propagation",
                 "private",
                 shell,
                 SERVO_CAM_PRIVATE_DEV_SCRIPT,
                 kPrivateDevMethod,
                 scratchDir,
                 kPortPath,  // which the private /dev links to the test's device
                 options.serialDevice,
                 ""};
  }
  // With a private /dev the program and its arguments follow those of the script; without one the
  // program itself is argv[0].
  arguments.push_back(program);
  arguments.insert(arguments.end(), options.command.begin() + 1, options.command.end());

  std::vector<std::string> overrides = options.environment;
  if (!options.display.empty()) {
    // Added last, so it also wins over a DISPLAY given in options.environment.
    overrides.push_back("DISPLAY=" + options.display);
  }
  // All memory the child needs is allocated here, ahead of the fork. arguments and environment
  // must not change after this, as argv and envp point into them.
  std::vector<std::string> environment = mergedEnvironment(overrides);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of the program; the copies dup2 makes
  // on 1 and 2 do not carry the flag and survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return Outcome::failure("pipe failed");
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Outcome::failure("pipe failed");
  }
  int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork, so that the child has something to compare getppid() with.
  const pid_t parent = ::getpid();

  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the prctl call took effect would never trigger the death signal; a
    // changed parent id shows that case.
    if (::getppid() != parent) {
      ::_exit(kExecFailedStatus);
    }
    ::dup2(nullInput, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand here. With any other number the copy starts without the flag.
    if (options.passDescriptor == kPassedDescriptor) {
      ::fcntl(kPassedDescriptor, F_SETFD, 0);
    } else if (options.passDescriptor >= 0) {
      ::dup2(options.passDescriptor, kPassedDescriptor);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kExecFailedStatus);
  }
  // Kept before the closes below, which may change errno. The parent must give up its write ends,
  // or the readers would never see the end of the output.
  const int forkErrno = errno;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  closeDescriptor(nullInput);
  if (child < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return Outcome::failure(std::string("fork: ") + std::strerror(forkErrno));
  }
  ::setpgid(child, child);  // also here, so a kill right after start reaches the group
  pid = child;
  // Forgets the status of an earlier run; otherwise exitWithin would report it for the new program
  // while that still runs.
  exitStatus.reset();
  stdoutReader.emplace(outPipe[0]);
  stderrReader.emplace(errPipe[0]);
  return {};
}

// With no time to wait the status is still asked for once, so this call can reap the child and
// change pid and exitStatus.
bool Process::running() { return pid > 0 && !exitWithin(Milliseconds(0)); }

// A time-out returns nothing even though kill() records a status: a program ended by that SIGKILL
// shows 128 + 9 = 137 in a later exitWithin.
std::optional<ExitStatus> Process::waitForExit(Milliseconds timeout) {
  const std::optional<ExitStatus> status = exitWithin(timeout);
  if (!status) {
    kill();
  }
  return status;
}

// Once the child is reaped, pid is -1 and further calls return the stored status without waiting.
std::optional<ExitStatus> Process::exitWithin(Milliseconds timeout) {
  if (pid > 0) {
    // Nothing from waitStatusWithin means either still running or no such child. The waitid call
    // tells these apart, and WNOWAIT leaves a child that has just ended to be reaped by a later
    // call.
    if (const std::optional<int> status = waitStatusWithin(pid, timeout)) {
      reaped(*status);
    } else if (siginfo_t info{};
               ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) {
      pid = -1;  // reaped elsewhere: nothing left to wait for or to kill
    }
  }
  return exitStatus;
}

// After reaped() has set pid to -1 a signal is dropped, so it cannot hit a process that got the
// same number later.
void Process::sendSignal(int signal) {
  if (pid > 0) {
    ::kill(pid, signal);
  }
}

// A program already seen to end gets no signal and its stored status is returned. One that
// outlasts grace is killed by waitForExit.
std::optional<ExitStatus> Process::terminate(Milliseconds grace) {
  if (!running()) {
    return exitStatus;
  }
  ::kill(-pid, SIGTERM);
  return waitForExit(grace);
}

void Process::kill() {
  if (pid <= 0) {
    return;
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  // Blocks until the child has ended, without a time limit; SIGKILL cannot be caught or ignored. A
  // signal arriving in the test only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped(status);
}

void Process::reaped(int waitStatus) {
  pid = -1;
  exitStatus = decodeWaitStatus(waitStatus);
  // rmdir removes the directory only if it is empty. Clearing the name keeps the next run's end
  // from trying the same path again.
  if (!scratchDir.empty()) {
    ::rmdir(scratchDir.c_str());
    scratchDir.clear();
  }
}

Outcome toolAvailable(const std::string& name) {
  if (findOnPath(name).empty()) {
    return Outcome::failure(name + " is not installed");
  }
  return {};
}

// An empty status has two causes: the command did not start, with the reason in errors, or it
// timed out, with the output read so far.
ToolResult runTool(const std::vector<std::string>& command, const std::string& display,
                   Milliseconds timeout) {
  ToolResult result;
  Process tool;
  ProcessOptions options;
  options.command = command;
  options.display = display;
  const Outcome started = tool.start(options);
  if (!started.ok) {
    result.errors = started.reason;
    return result;
  }
  result.status = tool.waitForExit(timeout);
  // The exit can be seen before the readers have taken the last bytes from the pipes. The wait is
  // limited because a process the tool left behind may hold a pipe open.
  tool.output().waitForEnd(kReaderDrainTimeout);
  tool.errors().waitForEnd(kReaderDrainTimeout);
  result.output = tool.output().text();
  result.errors = tool.errors().text();
  return result;
}

Outcome privateDevSupported() {
  // A static local: the first call runs the probe and later ones return its result, also when it
  // failed.
  static const Outcome supported = [] {
    if (::geteuid() != 0) {
      return Outcome::failure("a private /dev needs root");
    }
    // Looked up before the probe, so that a missing tool is named instead of showing up as a
    // failed set-up.
    for (const char* tool : {"unshare", "mount", "sh", "stat"}) {
      if (Outcome available = toolAvailable(tool); !available.ok) {
        return available;
      }
    }
    Process probe;
    ProcessOptions options;
    // Goes through the same start() as a real run and succeeds only if the port's path is a link
    // leading to exactly /dev/null, the device set below.
    options.command = {
        "sh", "-c",
        "test -L " + kPortPath + " && test \"$(readlink " + kPortPath + ")\" = /dev/null"};
    options.privateDev = true;
    options.serialDevice = "/dev/null";
    if (Outcome started = probe.start(options); !started.ok) {
      return started;
    }
    const std::optional<ExitStatus> status = probe.waitForExit(kProbeTimeout);
    probe.errors().waitForEnd(kReaderDrainTimeout);
    // No status means the probe timed out. Its stderr goes into the reason, which is why the
    // reader is waited for first.
    if (!status || *status != 0) {
      return Outcome::failure("a private /dev could not be set up here: " + probe.errors().text());
    }
    return Outcome{};
  }();
  return supported;
}

}  // namespace support
