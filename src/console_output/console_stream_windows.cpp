// The console's writes on Windows: _write, which keeps a text-mode stream's
// line ends as printf wrote them.
#include <io.h>

#include <cerrno>

#include "console_stream.h"

bool writeWholeText(int fd, const std::string& text, const std::atomic<bool>& stop) {
  std::size_t done = 0;
  while (done < text.size() && !stop) {
    const int written = ::_write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
    if (written <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return done == text.size();
}

void prepareWriteInterrupts() {}

// A console or pipe write cannot be ended from here; the process's end ends it.
void interruptWrite(std::thread&) {}
