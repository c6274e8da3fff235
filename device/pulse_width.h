// Servo pulse widths in Timer1 ticks (0.5 µs at 16 MHz with the prescaler of 8).
#pragma once

#include <stdint.h>

#include "wire_format.h"

namespace device {

constexpr uint16_t kTicksPerMicrosecond = 2;
constexpr uint16_t kMaxPosition = kHighestPosition;

#ifdef SERVO_CAM_DEVICE_NARROW_PULSES
// For servos that strain at the ends of the wider range.
constexpr uint16_t kMinPulseMicroseconds = 1000;
constexpr uint16_t kMaxPulseMicroseconds = 2000;
#else
constexpr uint16_t kMinPulseMicroseconds = 544;
constexpr uint16_t kMaxPulseMicroseconds = 2400;
#endif

// The width for a position 0..kMaxPosition, rounded to the nearest tick.
constexpr uint16_t pulseTicks(uint16_t position) {
  return kMinPulseMicroseconds * kTicksPerMicrosecond +
         static_cast<uint16_t>(
             (static_cast<uint32_t>(position) *
                  (static_cast<uint32_t>(kMaxPulseMicroseconds - kMinPulseMicroseconds) *
                   kTicksPerMicrosecond) +
              kMaxPosition / 2) /
             kMaxPosition);
}

static_assert(pulseTicks(0) == kMinPulseMicroseconds * kTicksPerMicrosecond,
              "0 is the narrowest pulse");
static_assert(pulseTicks(kMaxPosition) == kMaxPulseMicroseconds * kTicksPerMicrosecond,
              "the maximum is the widest pulse");

}  // namespace device
