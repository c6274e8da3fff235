// The parts of the serial link that are the same on every platform.
#include "serial_link.h"

#include "port_name.h"
#include "serial_link_messages.h"

SerialLink::~SerialLink() { disconnect(); }

bool SerialLink::connect(int portNumber, int baudRate) {
  connectPath(portDevicePath(portNumber).c_str(), baudRate);
  return connected;
}

void SerialLink::connectPath(const char* path, int baudRate) {
  using namespace serial_link_messages;
  const OpenFailure failure = openQuietly(path, baudRate);
  // A failure is told twice: the detailed reason on stderr here, then the short fixed words on
  // stdout from the switch.
  if (failure != OpenFailure::None) {
    reportReason(openFailureText(path, failure, openError));
  }
  switch (failure) {
    case OpenFailure::None:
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

// The error comes in by value, so closing the handle cannot overwrite it through errno.
// closeHandle is enough here: connected is not yet set, so disconnect would have nothing more to
// release.
OpenFailure SerialLink::failOpen(OpenFailure failure, int systemError) {
  closeHandle();
  openError = systemError;
  return failure;
}

// Settings failures come after the port was opened, hence the different wording. On Linux, EBUSY
// with OpenRefused for /dev/ttyS18 gives "cannot open /dev/ttyS18: Device or resource busy
// (another program holds the port)".
std::string openFailureText(const char* path, OpenFailure failure, int systemError) {
  const bool settingUp =
      failure == OpenFailure::SettingsUnreadable || failure == OpenFailure::SettingsRejected;
  std::string text = settingUp ? "cannot set up " : "cannot open ";
  text += path;
  text += settingUp ? " as a serial line: " : ": ";
  text += systemErrorText(systemError);
  if (const std::string hint = permissionHint(systemError); !hint.empty()) {
    text += " (" + hint + ")";
  }
  return text;
}

int SerialLink::send(const unsigned char* data, int length) {
  writeBytes(data, length);
  // Read from the count writeBytes leaves behind, since its bool cannot tell a partial write from
  // none.
  return static_cast<int>(bytesWritten);
}
