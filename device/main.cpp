// servo-cam's device: reads channel frames from the serial line and drives two servos.
#include <avr/interrupt.h>
#include <avr/io.h>

#include "clock.h"
#include "frame_reader.h"
#include "pulse_width.h"
#include "serial_input.h"
#include "servo_pulses.h"

int main() {
  device::startClock();
  device::startSerialInput();
  device::startServoPulses();
  sei();

  device::FrameReader reader;
  for (;;) {
    // Polled on every pass, so the clock never misses a Timer2 wrap and the receiver never
    // holds more than a byte.
    const uint32_t now = device::clockTicks();
    const device::SerialByte byte = device::pollSerialInput();
    if (!byte.received) {
      continue;
    }
    const device::Position position = reader.take({byte.value, byte.damaged, now});
    if (position.servo != device::Servo::None) {
      device::setPulseTicks(position.servo, device::pulseTicks(position.value));
    }
  }
}
