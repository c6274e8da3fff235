// UART0 at 9600 8N1, receive only, polled.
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
