// UART0 at the line's speed and framing (wire_format.h), receive only, polled.
#pragma once

#include <stdint.h>

namespace device {

struct SerialByte {
  bool received = false;
  uint8_t value = 0;
  bool damaged = false;  // framing error, or bytes were lost before it (overrun)
};

void startSerialInput();
SerialByte pollSerialInput();

}  // namespace device
