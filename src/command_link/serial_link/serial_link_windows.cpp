// The serial link on Windows, through the Win32 communications functions.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "line_settings_windows.h"
#include "serial_link.h"
#include "wire_format.h"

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

bool applyLineSettings(HANDLE device, DCB settings, int baudRate) {
  return makeLineSettings(settings, baudRate) && ::SetCommState(device, &settings) != FALSE;
}

// A write ends after the bound plus its bytes' time on the line, whole or
// not; the read time-outs stay as read.
bool applyWriteTimeouts(HANDLE device, int baudRate) {
  COMMTIMEOUTS timeouts{};
  if (!::GetCommTimeouts(device, &timeouts)) {
    return false;
  }
  // A byte's time on the line in whole milliseconds, rounded up: 2 at 9600.
  constexpr DWORD kByteMillisecondsAtOneBaud = 1000 * kLineBitsPerByte;
  const DWORD rate = static_cast<DWORD>(baudRate);
  timeouts.WriteTotalTimeoutMultiplier = (kByteMillisecondsAtOneBaud + rate - 1) / rate;
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMilliseconds;
  return ::SetCommTimeouts(device, &timeouts) != FALSE;
}

// What the calls on a port give once its device has gone: USB serial drivers
// answer a handle whose device was unplugged with one of these; Wine answers
// a hung-up terminal with ERROR_NOT_READY.
bool showsDeviceGone(DWORD error) {
  switch (error) {
    case ERROR_NOT_READY:
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

}  // namespace

OpenFailure SerialLink::openQuietly(const char* path, int baudRate) {
  disconnect();
  gone = false;
  openError = 0;

  const HANDLE device = openDevice(path);
  if (device == INVALID_HANDLE_VALUE) {
    openError = static_cast<int>(::GetLastError());
    return openError == ERROR_FILE_NOT_FOUND ? OpenFailure::DeviceMissing
                                             : OpenFailure::OpenRefused;
  }
  handle = fromWin32Handle(device);

  DCB current;
  if (!readLineSettings(device, current)) {
    return failOpen(OpenFailure::SettingsUnreadable, static_cast<int>(::GetLastError()));
  }
  if (!applyLineSettings(device, current, baudRate) || !applyWriteTimeouts(device, baudRate)) {
    const DWORD error = ::GetLastError();
    return failOpen(OpenFailure::SettingsRejected,
                    error != 0 ? static_cast<int>(error) : ERROR_INVALID_PARAMETER);
  }

  connected = true;
  return OpenFailure::None;
}

std::string systemErrorText(int systemError) {
  char text[256] = {};
  const DWORD length =
      ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(systemError), 0, text, sizeof text, nullptr);
  std::string words(text, length);
  while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) {
    words.pop_back();
  }
  return words.empty() ? "error " + std::to_string(systemError) : words;
}

// A port another program holds answers with "access denied".
std::string permissionHint(int systemError) {
  return systemError == ERROR_ACCESS_DENIED ? "another program may hold the port" : "";
}

// With the link's write time-outs a synchronous WriteFile returns short only
// when the time-out struck: the write has failed then, and is not tried
// again.
bool SerialLink::writeBytes(const unsigned char* data, int length) {
  bytesWritten = 0;
  if (length <= 0) {
    return true;
  }
  const HANDLE device = toWin32Handle(handle);
  DWORD written = 0;
  const bool wrote =
      ::WriteFile(device, data, static_cast<DWORD>(length), &written, nullptr) != FALSE;
  bytesWritten = written;
  if (wrote && static_cast<int>(written) == length) {
    return true;
  }
  gone = gone || (!wrote && showsDeviceGone(::GetLastError()));
  DWORD errors = 0;
  COMSTAT status{};
  ::ClearCommError(device, &errors, &status);
  commErrors = errors;
  commStatus.bytesInQueue = status.cbInQue;
  commStatus.bytesOutQueue = status.cbOutQue;
  if (written > 0) {
    // Part of the block may wait in the driver's output buffer: dropped, so
    // that no half frame leaves once the device reads again.
    ::PurgeComm(device, PURGE_TXCLEAR);
  }
  return false;
}

bool SerialLink::checkDeviceGone() {
  if (connected && !gone) {
    DWORD errors = 0;
    gone = ::ClearCommError(toWin32Handle(handle), &errors, nullptr) == FALSE &&
           showsDeviceGone(::GetLastError());
  }
  return gone;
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

void releasePortsOnFatalSignals() {}

void pauseMilliseconds(int milliseconds) {
  ::Sleep(milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0);
}
