// The signals that end a process unless it catches them, and what a test of a port held by a
// process that died by one needs: whether an ordinary user can open the port afterwards, and no
// core files left behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace support {

struct FatalSignal {
  std::string name;  // as a test name takes it
  int number;
};

inline void PrintTo(const FatalSignal& signal, std::ostream* out) { *out << signal.name; }

// Every catchable signal whose default action ends the process on Linux; of the real-time ones
// all, or only the ends of the range when allRealTime is false.
inline std::vector<FatalSignal> fatalSignals(bool allRealTime) {
  std::vector<FatalSignal> signals = {
      {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},
      {"SIGILL", SIGILL},   {"SIGTRAP", SIGTRAP}, {"SIGABRT", SIGABRT},
      {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},   {"SIGUSR1", SIGUSR1},
      {"SIGSEGV", SIGSEGV}, {"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE},
      {"SIGALRM", SIGALRM}, {"SIGTERM", SIGTERM}, {"SIGSTKFLT", SIGSTKFLT},
      {"SIGXCPU", SIGXCPU}, {"SIGXFSZ", SIGXFSZ}, {"SIGVTALRM", SIGVTALRM},
      {"SIGPROF", SIGPROF}, {"SIGPOLL", SIGPOLL}, {"SIGPWR", SIGPWR},
      {"SIGSYS", SIGSYS},
  };
  for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
    if (allRealTime || number == SIGRTMIN || number == SIGRTMAX) {
      signals.push_back({number == SIGRTMAX ? std::string("SIGRTMAX")
                                            : "SIGRTMIN_plus_" + std::to_string(number - SIGRTMIN),
                         number});
    }
  }
  return signals;
}

// The signals this program handled (or ignored) when it was loaded, before any test ran: a
// sanitizer's runtime handles the faults so, in the programs it starts as in the test itself,
// and those keep their own ending. A takeover of the fatal signals (releasePortsOnFatalSignals)
// made later in the same process does not count.
inline const sigset_t kHandledAtLoad = [] {
  sigset_t handled;
  sigemptyset(&handled);
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 &&
        ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)) {
      sigaddset(&handled, number);
    }
  }
  return handled;
}();

inline bool handledAtLoad(int signalNumber) {
  return sigismember(&kHandledAtLoad, signalNumber) == 1;
}

// No core files from the processes the test kills (children inherit the limit).
inline void noCoreFiles() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// The terminal's exclusive flag (TIOCEXCL) as seen through fd; none where it cannot be read.
inline std::optional<int> exclusiveFlag(int fd) {
#ifdef TIOCGEXCL
  int flag = 0;
  if (::ioctl(fd, TIOCGEXCL, &flag) == 0) {
    return flag;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

constexpr uid_t kOrdinaryUser = 65534;  // nobody

// Whether a process of an ordinary user can open path: 0, or the errno of its open (254 when
// the user could not be taken on, which needs root).
inline int ordinaryUserOpenError(const std::string& path) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kOrdinaryUser) != 0 || ::setuid(kOrdinaryUser) != 0) {
      ::_exit(254);
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ::_exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 253;
}

}  // namespace support
