#pragma once

// The one recipe for a serial line on POSIX, shared by the link and the
// monitor. Pure: works on a termios record, touches no device.
#include <termios.h>

// 8 data bits, no parity, one stop bit, and raw in both directions: no echo,
// no line editing, no signals from received bytes, no translation or marking
// of bytes either way, no software flow control. Left as they are: the speed,
// hardware flow control, modem control (CLOCAL, HUPCL), CREAD, VMIN and VTIME.
void makeLineRaw(termios& settings);

// True when everything makeLineRaw sets is set in settings.
bool isLineRaw(const termios& settings);
