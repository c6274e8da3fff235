// An ATmega328P at 16 MHz, simulated by simavr, running a firmware .hex and, if given, a
// bootloader in its boot section, started there as the board's fuses say. Bytes go into its
// UART0 over a serial line (serial_line.h) at the speed the host side set, 9600 baud unless told
// otherwise, and are read there at the speed the chip's UART runs at, so a mismatch garbles them;
// what the chip transmits comes back the same way. The pulses it makes on PD7 (Arduino pin 7)
// and PB0 (pin 8) come out with their times in simulated cycles. The flash is kept across
// resets, as on a chip.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "serial_line.h"
#include "wire_format.h"

struct avr_t;
struct avr_irq_t;
struct ihex_chunk_t;

namespace board {

constexpr std::uint32_t kCpuHertz = 16000000;
constexpr std::uint32_t kBaud = kLineBaudRate;
constexpr std::uint32_t kBitsPerByte = kBitsPerFrame;
constexpr Cycle kCyclesPerByte = (Cycle{kCpuHertz} * kBitsPerByte + kBaud / 2) / kBaud;
constexpr std::uint32_t kFlashBytes = 32 * 1024;

enum class Pin { Seven, Eight };  // PD7 and PB0

struct Pulse {
  Pin pin;
  Cycle risesAt;
  Cycle width;
};

struct DeliveredByte {
  std::uint8_t value;
  bool framingError;
  Cycle at;  // the end of its stop bit, when the UART has it
};

enum class ResetCause { Outside, Watchdog };

struct BoardEvents {
  std::function<void(const Pulse&)> pulse;
  std::function<void(const DeliveredByte&)> byte;
  // What the chip transmitted, as the host side reads it off the line.
  std::function<void(const LineByte&)> transmitted;
  // The chip's UART receiver was switched on at a speed (baud, rounded), or off (0).
  std::function<void(std::uint32_t baud, Cycle at)> receiver;
  // The chip was reset from outside (resetFromOutside) or by its watchdog.
  std::function<void(Cycle at, ResetCause cause)> reset;
};

// The fuses a programmer writes; the datasheet's defaults unless given.
struct Fuses {
  std::uint8_t low = 0x62;
  std::uint8_t high = 0xD9;  // BOOTRST unprogrammed: the chip starts at 0
  std::uint8_t extended = 0xFF;
};
// What the high fuse makes of the flash: where the boot section starts (BOOTSZ), and whether
// a reset starts there (BOOTRST programmed, that is 0) or at 0.
std::uint32_t bootSectionStart(const Fuses& fuses);
bool resetsIntoBootSection(const Fuses& fuses);

// Frees what simavr's read_ihex_chunks returned, all of it.
void freeChunks(ihex_chunk_t* chunks);

struct BoardSetup {
  std::string firmware;    // Intel hex; empty: the application's flash is erased
  std::string bootloader;  // Intel hex, within the boot section; empty: none
  Fuses fuses;
};

class SimulatedBoard {
 public:
  explicit SimulatedBoard(BoardEvents events);
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;
  ~SimulatedBoard();

  // Loads the firmware and resets the chip; the reason on failure.
  std::string load(const std::string& hexPath);
  // Loads what the setup names into erased flash, sets the fuses and resets the chip (a
  // power-on reset); the reason on failure. Warnings (bytes past the end of the flash, which a
  // chip does not have) go to warning.
  std::string load(const BoardSetup& setup, std::string* warning = nullptr);
  // An external reset, as the pulse on RESET that a board's DTR line makes when a program
  // opens the port.
  void resetFromOutside();
  // The speeds the host side of the line sends and receives at (its termios settings).
  void setHostSpeeds(double sendBaud, double receiveBaud);
  // Queues a byte for the line at the host's send speed: it starts when the line is free, at
  // the earliest now. A byte that reaches the chip while its UART receiver is off is lost, as
  // on a chip: after each reset until the code running turns the receiver on (the firmware does
  // within some 200 cycles).
  void send(std::uint8_t value, bool framingError = false);
  // Runs the chip until cycle `until` (or a little past), delivering the bytes that are due.
  // False when the firmware crashed or stopped.
  bool runUntil(Cycle until);
  // Cycles since the start, counted on across resets.
  Cycle now() const;
  // The whole flash, kFlashBytes.
  std::vector<std::uint8_t> flash() const;

 private:
  struct PinWatch {
    SimulatedBoard* board;
    Pin pin;
    bool high = false;
    Cycle roseAt = 0;
  };

  static void onPinChange(avr_irq_t* irq, std::uint32_t value, void* param);
  static void onTransmit(avr_irq_t* irq, std::uint32_t value, void* param);
  std::string makeChip();
  std::string loadHex(const std::string& path, std::uint32_t from, std::uint32_t to,
                      std::string* warning);
  void pinChanged(PinWatch& watch, bool high);
  void step();
  void watchReceiver();
  double chipBaud() const;
  bool receiverOn() const;
  void deliverToChip();
  void deliverToHost();

  BoardEvents events;
  avr_t* avr = nullptr;
  avr_irq_t* uartInput = nullptr;
  SerialLine toChip{kCpuHertz};
  SerialLine toHost{kCpuHertz};
  double hostSendBaud = kBaud;
  double hostReceiveBaud = kBaud;
  Cycle cyclesBeforeReset = 0;  // simavr counts from 0 again after each reset
  Cycle lastCycle = 0;
  void (*usualRun)(avr_t*) = nullptr;  // simavr's avr_run_t
  std::uint32_t receiverBaud = 0;
  PinWatch seven{this, Pin::Seven};
  PinWatch eight{this, Pin::Eight};
};

}  // namespace board
