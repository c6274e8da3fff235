// An ATmega328P at 16 MHz, simulated by simavr, running a firmware .hex: bytes go into its
// UART0 at the pace of a 9600 baud line, and the pulses it makes on PD7 (Arduino pin 7) and PB0
// (pin 8) come out with their times in simulated cycles.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "wire_format.h"

struct avr_t;
struct avr_irq_t;

namespace board {

using Cycle = std::uint64_t;

constexpr std::uint32_t kCpuHertz = 16000000;
constexpr std::uint32_t kBaud = kLineBaudRate;
constexpr std::uint32_t kBitsPerByte = 1 + kLineDataBits + kLineStopBits;  // and a start bit
constexpr Cycle kCyclesPerByte = (Cycle{kCpuHertz} * kBitsPerByte + kBaud / 2) / kBaud;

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

struct BoardEvents {
  std::function<void(const Pulse&)> pulse;
  std::function<void(const DeliveredByte&)> byte;
};

class SimulatedBoard {
 public:
  explicit SimulatedBoard(BoardEvents events);
  SimulatedBoard(const SimulatedBoard&) = delete;
  SimulatedBoard& operator=(const SimulatedBoard&) = delete;
  ~SimulatedBoard();

  // Loads the firmware and resets the chip; the reason on failure.
  std::string load(const std::string& hexPath);
  // Queues a byte for the line: it starts when the line is free, at the earliest now.
  void send(std::uint8_t value, bool framingError = false);
  // Runs the chip until cycle `until` (or a little past), delivering the bytes that are due.
  // False when the firmware crashed or stopped.
  bool runUntil(Cycle until);
  Cycle now() const;

 private:
  struct QueuedByte {
    std::uint8_t value;
    bool framingError;
    Cycle due;
  };
  struct PinWatch {
    SimulatedBoard* board;
    Pin pin;
    bool high = false;
    Cycle roseAt = 0;
  };

  static void onPinChange(avr_irq_t* irq, std::uint32_t value, void* param);
  void pinChanged(PinWatch& watch, bool high);
  void deliverDueBytes();

  BoardEvents events;
  avr_t* avr = nullptr;
  avr_irq_t* uartInput = nullptr;
  std::deque<QueuedByte> line;
  Cycle lineFreeAt = 0;
  PinWatch seven{this, Pin::Seven};
  PinWatch eight{this, Pin::Eight};
};

}  // namespace board
