#include "servo_pulses.h"

#include <avr/interrupt.h>
#include <avr/io.h>

namespace device {

namespace {

// Timer1 counts 0.5 µs ticks in CTC mode (mode 4, top OCR1A): one 20 ms period. Mode 14 would
// do too on the chip, but the simulator the tests use runs it as phase-correct PWM.
constexpr uint16_t kPeriodTicks = 40000;
// Each pulse has half a period to itself, so the edges of the two never meet.
constexpr uint16_t kPulseStartTicks[2] = {100, 100 + kPeriodTicks / 2};
constexpr uint8_t kPin7Bit = 1 << PD7;
constexpr uint8_t kPin8Bit = 1 << PB0;
// Compare B still fires at a servo's edges before its first pulse; this keeps them apart.
constexpr uint16_t kIdleWidthTicks = 1000;

// Per servo, two slots for its width, 0 until its first position arrives. The main loop writes
// the slot the interrupt does not read, then hands it over with a one-byte write: it never holds
// the interrupt off, which would make that edge late and the pulse it starts or ends off by as
// much.
volatile uint16_t widthSlots[2][2] = {{0, 0}, {0, 0}};
volatile uint8_t readSlot[2] = {0, 0};

uint16_t requestedTicks(uint8_t servo) { return widthSlots[servo][readSlot[servo]]; }

// The edge the next compare B interrupt makes: 0 and 1 rise and fall on pin 7, 2 and 3 on pin 8.
uint8_t nextEdge = 0;
uint8_t nextPortD = 0;
uint8_t nextPortB = 0;

// Prepares the edge after the one just made: its time in OCR1B, the ports' levels after it.
void prepareNextEdge() {
  const uint8_t made = nextEdge;
  nextEdge = (made + 1) & 3;
  const uint8_t servo = nextEdge >> 1;
  const bool rising = (nextEdge & 1) == 0;
  if (rising) {
    // Whether it rises is settled now, half a period ahead; its width at the rise itself.
    const bool started = requestedTicks(servo) != 0;
    if (servo == 0) {
      nextPortD = started ? (PORTD | kPin7Bit) : PORTD;
    } else {
      nextPortB = started ? (PORTB | kPin8Bit) : PORTB;
    }
    OCR1B = kPulseStartTicks[servo];
    return;
  }
  // Read once here, right after the rise, so a change never cuts this pulse short or stretches it.
  const uint16_t width = requestedTicks(servo);
  if (servo == 0) {
    nextPortD = PORTD & ~kPin7Bit;
  } else {
    nextPortB = PORTB & ~kPin8Bit;
  }
  OCR1B = kPulseStartTicks[servo] + (width != 0 ? width : kIdleWidthTicks);
}

}  // namespace

// The ports are written first and on every path alike, so each edge lags its compare match by
// the same number of cycles, which cancel out of the width, plus the 0 to 3 the instruction under
// way needs to finish (CALL and RET take 4): widths and periods are exact within 3 cycles.
ISR(TIMER1_COMPB_vect) {
  PORTD = nextPortD;
  PORTB = nextPortB;
  prepareNextEdge();
}

void startServoPulses() {
  PORTD &= ~kPin7Bit;
  PORTB &= ~kPin8Bit;
  DDRD |= kPin7Bit;
  DDRB |= kPin8Bit;
  nextPortD = PORTD;
  nextPortB = PORTB;
  nextEdge = 0;
  OCR1A = kPeriodTicks - 1;
  OCR1B = kPulseStartTicks[0];
  TCNT1 = 0;
  TCCR1A = 0;
  TCCR1B = (1 << WGM12) | (1 << CS11);  // CTC, clk / 8
  TIFR1 = (1 << OCF1B);
  TIMSK1 = (1 << OCIE1B);
}

void setPulseTicks(Servo servo, uint16_t ticks) {
  if (servo == Servo::None) {
    return;
  }
  const uint8_t index = static_cast<uint8_t>(servo);
  const uint8_t spare = readSlot[index] ^ 1;
  widthSlots[index][spare] = ticks;
  readSlot[index] = spare;
}

}  // namespace device
