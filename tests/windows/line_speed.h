#pragma once

#include <optional>
#include <string>

// A line's speeds in bits a second, as the kernel keeps them. Wine sets 9600 baud as B9600 in
// one release and as BOTHER with the number in another (termios2): either is 9600 on the wire,
// which cfgetospeed tells only for the first.
struct LineSpeeds {
  unsigned output = 0;
  unsigned input = 0;
};

std::optional<LineSpeeds> lineSpeeds(int descriptor);
std::optional<LineSpeeds> lineSpeeds(const std::string& path);
