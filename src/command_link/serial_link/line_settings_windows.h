#pragma once

// The one recipe for the link's DCB on Windows. Pure: works on the record,
// touches no port.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// 8N1 at baudRate, and no XON/XOFF either way, so that no byte from the
// device can stop the line; no abort on a line error, which would fail every
// write until the error is cleared, as if the device had gone. Hardware flow
// control and the rest stay as read. False, leaving settings alone, for a
// rate that is no rate.
bool makeLineSettings(DCB& settings, int baudRate);
