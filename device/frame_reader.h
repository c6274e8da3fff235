// Turns the bytes received on the serial line into servo positions. Anything that is not a whole,
// timely channel frame for a known channel with a position in range changes nothing.
#pragma once

#include <stdint.h>

namespace device {

enum class Servo : uint8_t { Pin7, Pin8, None };

struct Position {
  Servo servo = Servo::None;  // None: no new position
  uint16_t value = 0;
};

struct ReceivedByte {
  uint8_t value = 0;
  bool damaged = false;  // framing or overrun error
  uint32_t at = 0;       // clock ticks (see clock.h)
};

class FrameReader {
 public:
  // A frame ends at its third byte; the servo is None until then or when the frame is dropped.
  Position take(const ReceivedByte& byte);

 private:
  enum class Expecting : uint8_t { Command, Low, High };

  Expecting expecting = Expecting::Command;
  Servo servo = Servo::None;
  uint8_t low = 0;
  uint32_t lastAt = 0;
};

}  // namespace device
