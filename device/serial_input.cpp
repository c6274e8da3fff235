#include "serial_input.h"

#include <avr/io.h>

#include "wire_format.h"

namespace device {

namespace {

constexpr uint16_t kBaudDivider = F_CPU / (16UL * kLineBaudRate) - 1;  // 103: 0.2 % fast at 16 MHz
static_assert(kLineDataBits == 8 && !kLineParity && kLineStopBits == 1,
              "UCSR0C below sets 8 data bits, no parity, one stop bit");

}  // namespace

void startSerialInput() {
  UBRR0 = kBaudDivider;
  UCSR0A = 0;
  UCSR0C = (1 << UCSZ01) | (1 << UCSZ00);
  UCSR0B = (1 << RXEN0);
}

SerialByte pollSerialInput() {
  const uint8_t status = UCSR0A;  // its error flags belong to the byte in UDR0: read them first
  if (!(status & (1 << RXC0))) {
    return {};
  }
  const uint8_t value = UDR0;
  return {true, value, (status & ((1 << FE0) | (1 << DOR0))) != 0};
}

}  // namespace device
