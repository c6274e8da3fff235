#include <cstdio>

#include "capture_loop.h"
#include "desktop_session.h"

int main() {
  if (!desktopSessionAvailable()) {
    std::fputs(kNoDesktopSessionLine, stderr);
    return 1;
  }
  return runServoCam();
}
