/*
 * Masks the value into two bytes, so bits above 13 are silently dropped.
 */
#include "channel_frame.h"

ChannelFrame channelFrame(unsigned char command, int value) {
  return {command, static_cast<unsigned char>(value & kValueMask),
          static_cast<unsigned char>((value >> kValueBits) & kValueMask)};
}
