#pragma once

#include <string>

// The monitor's own end of a pseudo-terminal pair; the other end is left
// closed for the program to open by path.
struct OwnPseudoTerminal {
  int masterFd = -1;
  std::string slavePath;
};

// Makes a pair with both ends raw, so bytes pass unaltered whoever opens the
// slave. masterFd is -1 when that failed, errno telling why.
OwnPseudoTerminal openRawPseudoTerminal();
