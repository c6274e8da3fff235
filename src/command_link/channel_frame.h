#pragma once

#include <array>

// Command bytes: a Firmata analog message (0xE0 | pin) for pins 7 and 8.
inline constexpr unsigned char kCommandA = 0xE7;
inline constexpr unsigned char kCommandF = 0xE8;

using ChannelFrame = std::array<unsigned char, 3>;

// The command byte, then the value's bits 0-6 and bits 7-13.
ChannelFrame channelFrame(unsigned char command, int value);
