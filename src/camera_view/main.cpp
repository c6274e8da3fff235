#include <cstdio>
#include <string>

#include "capture_loop.h"
#include "desktop_session.h"

int main() {
  if (const std::string problem = unreachableDisplayLineOfProcess(); !problem.empty()) {
    std::fputs(problem.c_str(), stderr);
    return 1;
  }
  return runServoCam();
}
