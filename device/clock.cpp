/*
 * Widens Timer2's 8-bit count to 32 bits by summing the steps between polls.
 */
#include "clock.h"

#include <avr/io.h>

namespace device {

namespace {

uint8_t lastCount = 0;
uint32_t ticks = 0;

}  // namespace

void startClock() {
  TCCR2A = 0;
  TCCR2B = (1 << CS22) | (1 << CS20);  // clk / 128: 8 µs at 16 MHz
  lastCount = TCNT2;
}

uint32_t clockTicks() {
  const uint8_t count = TCNT2;
  // Modulo 256, so a wrap from 250 to 4 adds 10.
  ticks += static_cast<uint8_t>(count - lastCount);
  lastCount = count;
  return ticks;
}

}  // namespace device
