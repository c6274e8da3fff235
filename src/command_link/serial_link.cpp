// The parts of the serial link that are the same on every platform.
#include "serial_link.h"

#include "port_name.h"
#include "serial_link_messages.h"

SerialLink::~SerialLink() { disconnect(); }

bool SerialLink::connect(int portNumber, int baudRate) {
  // The temporary path string lives until the call ends, so its c_str() pointer stays valid
  // throughout.
  connectPath(portDevicePath(portNumber).c_str(), baudRate);
  // connectPath returns nothing, so the flag that a successful open sets is the result.
  return connected;
}

void SerialLink::connectPath(const char* path, int baudRate) {
  using namespace serial_link_messages;
  switch (openQuietly(path, baudRate)) {
    case OpenFailure::None:
      // Blocks the calling thread, and only after a successful open; failures return at once.
      pauseMilliseconds(settleMilliseconds);
      return;
    case OpenFailure::DeviceMissing:
      reportDeviceMissing(path);
      return;
    case OpenFailure::OpenRefused:
      reportOpenFailed();
      return;
    case OpenFailure::SettingsUnreadable:
      reportSettingsUnreadable();
      return;
    case OpenFailure::SettingsRejected:
      reportSettingsRejected();
      return;
  }
}

int SerialLink::send(const unsigned char* data, int length) {
  writeBytes(data, length);
  // After a failed write this can be a partial count, so compare it with length.
  return static_cast<int>(bytesWritten);
}
