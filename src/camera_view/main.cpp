#include <string>

#include "camera_feed.h"
#include "capture_loop.h"
#include "console_output.h"
#include "desktop_session.h"
#include "serial_link.h"

int main() {
  setCameraFeedEnvironment();
  if (const std::string problem = unreachableDisplayLineOfProcess(); !problem.empty()) {
    consoleErr("%s", problem.c_str());
    finishConsole();
    return 1;
  }
  // Before anything opens the port, so that no fatal signal finds it held.
  releasePortsOnFatalSignals();
  const int status = runServoCam();
  finishConsole();
  return status;
}
