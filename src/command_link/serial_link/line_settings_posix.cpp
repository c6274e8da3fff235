#include "line_settings_posix.h"

#include "wire_format.h"

namespace {

// Platform extras first, so each mask names every flag once.
#ifdef IUCLC
constexpr tcflag_t kInputCaseFolding = IUCLC;
#else
constexpr tcflag_t kInputCaseFolding = 0;
#endif
#ifdef ECHOCTL
constexpr tcflag_t kEchoExtras = ECHOCTL | ECHOPRT | ECHOKE;
#else
constexpr tcflag_t kEchoExtras = 0;
#endif
#ifdef XCASE
constexpr tcflag_t kLocalCaseFolding = XCASE;
#else
constexpr tcflag_t kLocalCaseFolding = 0;
#endif

// Break and parity marking, stripping, CR/LF translation, XON/XOFF.
constexpr tcflag_t kInputCooking = IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                                   ICRNL | IXON | IXOFF | IXANY | kInputCaseFolding;
// Echo of every kind, canonical input, signals and extended input processing.
constexpr tcflag_t kLocalCooking =
    ECHO | ECHOE | ECHOK | ECHONL | kEchoExtras | ICANON | ISIG | IEXTEN | kLocalCaseFolding;
constexpr tcflag_t kFraming = CSIZE | PARENB | CSTOPB;
static_assert(kLineDataBits == 8 && !kLineParity && kLineStopBits == 1,
              "CS8 without PARENB and CSTOPB is the line's framing");

}  // namespace

void makeLineRaw(termios& settings) {
  settings.c_iflag &= ~kInputCooking;
  settings.c_lflag &= ~kLocalCooking;
  settings.c_oflag &= ~OPOST;
  settings.c_cflag = (settings.c_cflag & ~kFraming) | CS8;
}

bool isLineRaw(const termios& settings) {
  return (settings.c_iflag & kInputCooking) == 0 && (settings.c_lflag & kLocalCooking) == 0 &&
         (settings.c_oflag & OPOST) == 0 && (settings.c_cflag & kFraming) == CS8;
}
