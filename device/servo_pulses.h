// The two servo outputs: one pulse every 20 ms on each of PD7 (Arduino pin 7) and PB0 (pin 8),
// timed by Timer1's compare B interrupt, the only interrupt the firmware uses.
#pragma once

#include <stdint.h>

#include "frame_reader.h"

namespace device {

void startServoPulses();
// Takes effect at the servo's next pulse; its first call starts that servo's pulses. From the main
// loop only: it hands the width over to the interrupt without a lock.
void setPulseTicks(Servo servo, uint16_t ticks);

}  // namespace device
