// The serial link on Windows, through the Win32 communications functions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "serial_link.h"
#include "serial_link_messages.h"
#include "wire_format.h"

using namespace serial_link_messages;

namespace {

// NOLINTNEXTLINE(performance-no-int-to-ptr): the link keeps its HANDLE as an integer.
HANDLE toWin32Handle(SerialHandle handle) { return reinterpret_cast<HANDLE>(handle); }

SerialHandle fromWin32Handle(HANDLE handle) { return reinterpret_cast<SerialHandle>(handle); }

// Exclusive: no other handle, in this process or another, may share the port.
HANDLE openDevice(const char* path) {
  constexpr DWORD kNoSharing = 0;
  return ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, kNoSharing, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// GetCommState fills only a DCB whose length field names its own size.
bool readLineSettings(HANDLE device, DCB& settings) {
  settings = DCB{};
  settings.DCBlength = sizeof(DCB);
  return ::GetCommState(device, &settings) != FALSE;
}

// 8N1 at the given rate; flow control and the rest stay as the device had them.
bool applyLineSettings(HANDLE device, DCB settings, int baudRate) {
  if (baudRate <= 0) {
    return false;
  }
  settings.BaudRate = static_cast<DWORD>(baudRate);
  static_assert(!kLineParity && kLineStopBits == 1, "the line's framing");
  settings.ByteSize = kLineDataBits;
  settings.StopBits = ONESTOPBIT;
  settings.Parity = NOPARITY;
  return ::SetCommState(device, &settings) != FALSE;
}

}  // namespace

void SerialLink::connectPath(const char* path, int baudRate) {
  disconnect();

  const HANDLE device = openDevice(path);
  if (device == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) {
      reportDeviceMissing(path);
    } else {
      reportOpenFailed();
    }
    return;
  }
  handle = fromWin32Handle(device);

  DCB current;
  if (!readLineSettings(device, current)) {
    reportSettingsUnreadable();
    closeHandle();
    return;
  }
  if (!applyLineSettings(device, current, baudRate)) {
    reportSettingsRejected();
    closeHandle();
    return;
  }

  connected = true;
  pauseMilliseconds(settleMilliseconds);
}

// A synchronous WriteFile on a serial port returns short only when a write
// time-out struck; like the POSIX link, the rest is written until the whole
// block has gone or a call fails or makes no progress.
bool SerialLink::writeBytes(const unsigned char* data, int length) {
  bytesWritten = 0;
  const HANDLE device = toWin32Handle(handle);
  while (static_cast<int>(bytesWritten) < length) {
    DWORD written = 0;
    const DWORD remaining = static_cast<DWORD>(length) - bytesWritten;
    if (::WriteFile(device, data + bytesWritten, remaining, &written, nullptr) && written > 0) {
      bytesWritten += written;
      continue;
    }
    DWORD errors = 0;
    COMSTAT status{};
    ::ClearCommError(device, &errors, &status);
    commErrors = errors;
    commStatus.bytesInQueue = status.cbInQue;
    commStatus.bytesOutQueue = status.cbOutQue;
    return false;
  }
  return true;
}

void SerialLink::disconnect() {
  connected = false;
  closeHandle();
}

void SerialLink::closeHandle() {
  if (handle != kNoSerialHandle) {
    ::CloseHandle(toWin32Handle(handle));
    handle = kNoSerialHandle;
  }
}

void pauseMilliseconds(int milliseconds) {
  ::Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}
