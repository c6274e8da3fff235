#include <cstdio>
#include <string>

#include "capture_loop.h"
#include "desktop_session.h"
#include "serial_link.h"

int main() {
  if (const std::string problem = unreachableDisplayLineOfProcess(); !problem.empty()) {
    std::fputs(problem.c_str(), stderr);
    return 1;
  }
  // Before anything opens the port, so that no fatal signal finds it held.
  releasePortsOnFatalSignals();
  return runServoCam();
}
