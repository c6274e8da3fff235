// A bootloader may start the firmware with the watchdog still running, and a watchdog reset
// leaves WDRF set, which keeps the watchdog on until it is cleared: both go before main, in
// .init3, as avr-libc's <avr/wdt.h> documents, or the chip resets every time-out. The form is
// avr-gcc's; clang rejects a naked function with statements, so scripts/tidy.sh leaves this
// file out.
#include <avr/io.h>
#include <avr/wdt.h>

extern "C" void disableWatchdog() __attribute__((naked, used, section(".init3")));
extern "C" void disableWatchdog() {
  MCUSR = 0;
  wdt_disable();
}
