// A free-running clock for the main loop, on Timer2 without interrupts, so that nothing but
// the servo timer's own interrupt can delay a pulse edge.
#pragma once

#include <stdint.h>

namespace device {

constexpr uint32_t kClockTicksPerMillisecond = 125;  // 8 µs a tick

void startClock();
// Ticks since startClock; call at least every 2 ms (Timer2 wraps after 256 ticks).
uint32_t clockTicks();

}  // namespace device
