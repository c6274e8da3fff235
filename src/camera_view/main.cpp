#include <string>

#include "console_output.h"
#include "desktop_session.h"
#include "serial_link.h"
#include "servo_cam.h"
#include "standard_descriptors.h"
#include "window_toolkit.h"

int main() {
  openClosedStandardDescriptors();
  // Before any thread starts: one heap for all of them, and the toolkit's environment
  // (setenv races with every other thread's getenv).
  shareOneHeap();
  drawWindowWithoutOpenGl();
  sendToolkitMessagesToConsole();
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
