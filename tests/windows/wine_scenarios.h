#pragma once

// What the Linux-side driver and the Windows-side scenarios agree on.

#include <array>

#include "program_facts.h"
#include "wire_format.h"

namespace wine_scenarios {

using support::kPortNumber;
inline constexpr int kBaudRate = kLineBaudRate;

// Names the far end the driver gave COM19, so a scenario never runs against
// another (or runs at all when started by hand).
inline constexpr const char* kFarEndVariable = "SERVO_CAM_WINE_FAR_END";
inline constexpr const char* kFarEndPty = "pty";
inline constexpr const char* kFarEndAbsent = "absent";
inline constexpr const char* kFarEndNull = "null";

// The frames for A at 10, F at 13 and A at 141: line feed and carriage return
// in both value bytes, and a zero, which a terminal left to translate output
// would alter or drop.
inline constexpr std::array<unsigned char, 9> kFrames = {0xE7, 0x0A, 0x00, 0xE8, 0x0D,
                                                         0x00, 0xE7, 0x0D, 0x01};

}  // namespace wine_scenarios
