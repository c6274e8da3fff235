#pragma once

#include <string>

#include "frame_decoder.h"

// One line, without its line feed, e.g.
// "   12.345 s  A (pin 7)  value 150  [E7 16 01]".
std::string monitorLine(double secondsSinceStart, const DecodedEvent& event);
