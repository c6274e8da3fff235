#include <cstdio>

#include "capture_loop.h"
#include "desktop_session.h"
#include "serial_link.h"

int main() {
  if (!desktopSessionAvailable()) {
    std::fputs(kNoDesktopSessionLine, stderr);
    return 1;
  }
  // Before anything opens the port, so that no fatal signal finds it held.
  releasePortsOnFatalSignals();
  return runServoCam();
}
