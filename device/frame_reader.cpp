#include "frame_reader.h"

#include "clock.h"
#include "pulse_width.h"
#include "wire_format.h"

namespace device {

namespace {

// A frame's bytes leave in one write, about 1 ms apart on the line; a longer gap means the
// sender stopped in the middle, and the rest belongs to no frame.
constexpr uint32_t kMaxByteGapTicks = 20 * kClockTicksPerMillisecond;

Servo servoFor(uint8_t command) {
  switch (command) {
    case kCommandA:
      return Servo::Pin7;
    case kCommandF:
      return Servo::Pin8;
    default:
      return Servo::None;
  }
}

}  // namespace

Position FrameReader::take(const ReceivedByte& byte) {
  const bool late = byte.at - lastAt > kMaxByteGapTicks;
  lastAt = byte.at;
  if (byte.damaged) {
    expecting = Expecting::Command;  // a byte of the frame may be lost or wrong
    return {};
  }
  if (late) {
    expecting = Expecting::Command;
  }
  if (byte.value & kCommandBit) {
    // Always a frame's start, even where a value was due: the frame before it was cut short.
    servo = servoFor(byte.value);
    expecting = servo == Servo::None ? Expecting::Command : Expecting::Low;
    return {};
  }
  switch (expecting) {
    case Expecting::Command:
      return {};  // a value with no command before it
    case Expecting::Low:
      low = byte.value;
      expecting = Expecting::High;
      return {};
    case Expecting::High:
      break;
  }
  expecting = Expecting::Command;
  const uint16_t value = low | static_cast<uint16_t>(byte.value) << kValueBits;
  if (value > kMaxPosition) {
    return {};
  }
  return {servo, value};
}

}  // namespace device
