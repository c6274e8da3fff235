#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "channel_frame.h"

// One whole channel frame as it arrived.
struct DecodedFrame {
  char channel = 0;  // 'A' or 'F'
  int pin = 0;       // the Firmata pin: kPinA or kPinF
  int value = 0;
  ChannelFrame bytes{};
};

enum class FrameDamage {
  kValueByteWithTopBit,  // a byte with bit 7 set, not a known command, where a value byte was due
  kUnknownCommand,       // a byte with bit 7 set that starts no channel frame
  kCutShort,             // a command byte came before the frame was complete
  kStrayValueBytes,      // value bytes with no command byte before them
};

// Bytes that did not make a frame, in the order they arrived.
struct DamagedBytes {
  FrameDamage kind{};
  std::vector<unsigned char> bytes;
};

using DecodedEvent = std::variant<DecodedFrame, DamagedBytes>;

// A short name for the damage, e.g. "cut short".
const char* damageName(FrameDamage kind);

// The inverse of channelFrame: takes the byte stream in pieces of any size
// and tells what it held. After damage, decoding picks up again at the next
// command byte.
class FrameDecoder {
 public:
  // What the block completes, in order; stray value bytes next to each
  // other in it are reported as one run.
  std::vector<DecodedEvent> feed(const unsigned char* data, std::size_t length);
  // The end of the stream: a frame still open is reported cut short.
  std::optional<DecodedEvent> finish();

 private:
  // What this byte completes, if anything: a frame or a piece of damage.
  std::optional<DecodedEvent> step(unsigned char byte);
  std::optional<DecodedEvent> takeCommandByte(unsigned char byte);
  std::optional<DecodedEvent> takeValueByte(unsigned char byte);
  DamagedBytes takePending(FrameDamage kind);

  std::vector<unsigned char> pending;  // the open frame, command byte first
};
