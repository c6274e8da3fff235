/*
 * Edits a caller's DCB in place, changing nothing until the rate passes.
 */
#include "line_settings_windows.h"

#include "wire_format.h"

bool makeLineSettings(DCB& settings, int baudRate) {
  // A negative rate would become a huge DWORD in the cast below.
  if (baudRate <= 0) {
    return false;
  }
  settings.BaudRate = static_cast<DWORD>(baudRate);
  static_assert(!kLineParity && kLineStopBits == 1, "the line's framing");
  settings.ByteSize = kLineDataBits;
  settings.StopBits = ONESTOPBIT;
  settings.Parity = NOPARITY;
  settings.fOutX = FALSE;
  settings.fInX = FALSE;
  settings.fAbortOnError = FALSE;
  return true;
}
