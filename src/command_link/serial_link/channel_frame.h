#pragma once

#include <array>

#include "wire_format.h"

using ChannelFrame = std::array<unsigned char, kFrameLength>;

// The command byte, then the value's bits 0-6 and bits 7-13.
ChannelFrame channelFrame(unsigned char command, int value);
