/*
 * Packs a command and a 14-bit value into three bytes: 300 becomes 44, then 2.
 */
#include "channel_frame.h"

namespace {
constexpr int kSevenBits = 0x7F;
}

ChannelFrame channelFrame(unsigned char command, int value) {
  return {command, static_cast<unsigned char>(value & kSevenBits),
          static_cast<unsigned char>((value >> 7) & kSevenBits)};
}
