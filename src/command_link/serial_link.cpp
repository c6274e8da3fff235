// The parts of the serial link that are the same on every platform.
#include "serial_link.h"

#include "port_name.h"

SerialLink::~SerialLink() { disconnect(); }

bool SerialLink::connect(int portNumber, int baudRate) {
  connectPath(portDevicePath(portNumber).c_str(), baudRate);
  return connected;
}

int SerialLink::send(const unsigned char* data, int length) {
  writeBytes(data, length);
  return static_cast<int>(bytesWritten);
}
