// The console's writes on POSIX: plain write(2), interrupted by a signal.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "console_stream.h"

namespace {

// Ignored by default and used by nothing else here; its handler does
// nothing, installed without SA_RESTART, so that a write it lands in returns.
constexpr int kInterruptSignal = SIGURG;
constexpr int kRoomPollMilliseconds = 100;

extern "C" void ignoreInterrupt(int) {}

}  // namespace

bool writeWholeText(int fd, const std::string& text, const std::atomic<bool>& stop) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    if (stop) {
      return false;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made the descriptor non-blocking: wait for room here instead.
      pollfd watched{fd, POLLOUT, 0};
      ::poll(&watched, 1, kRoomPollMilliseconds);
      continue;
    }
    return false;
  }
  return true;
}

void prepareWriteInterrupts() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction current {};
    if (::sigaction(kInterruptSignal, nullptr, &current) != 0 ||
        (current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      return;  // the process has its own use for it
    }
    struct sigaction interrupt {};
    interrupt.sa_handler = ignoreInterrupt;
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;
    ::sigaction(kInterruptSignal, &interrupt, nullptr);
  });
}

void interruptWrite(std::thread& writer) {
  ::pthread_kill(writer.native_handle(), kInterruptSignal);
}
