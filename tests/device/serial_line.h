// One direction of an 8N1 serial line between the simulated chip and the program on the
// pseudo-terminal: a sender puts bytes on the wire at its speed, a receiver reads them off at its
// own. Speeds that agree to within kMatchedSpeeds pass each byte as it was sent; others are read
// bit by bit from the wire's levels, as a UART does (a start bit from a falling edge, each bit
// sampled in the middle of the receiver's own bit time), so that a mismatch garbles bytes and
// breaks them into framing errors the way a real line does.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "wire_format.h"

namespace board {

using Cycle = std::uint64_t;

constexpr double kMatchedSpeeds = 0.01;  // relative; a UART reads through ±4 % and more
constexpr int kBitsPerFrame = kLineBitsPerByte;

struct LineByte {
  std::uint8_t value;
  bool framingError;  // the stop bit was low
  Cycle startsAt;     // its start bit, as the receiver saw it
  Cycle endsAt;       // where the receiver has the whole byte
};

class SerialLine {
 public:
  explicit SerialLine(std::uint32_t cpuHertz) : cpuHertz(cpuHertz) {}

  // Puts a byte on the wire at `at` or, if the wire is busy, as soon as the byte before it ends.
  // A framing error makes its stop bit low. Returns where its start bit begins.
  Cycle send(std::uint8_t value, Cycle at, double senderBaud, bool framingError = false);
  // The bytes a receiver at receiverBaud has read off the wire by cycle `until`; the wire is
  // known only up to then, as nothing sent later starts earlier. A byte at a matched speed is
  // handed over as its start bit begins (the chip's UART model takes its own byte time to
  // receive it); a byte read bit by bit once its stop bit has been sampled.
  std::vector<LineByte> receive(Cycle until, double receiverBaud);
  // When receive may next hand over something, from cycle now; only while not idle.
  Cycle nextLook(Cycle now, double receiverBaud) const;
  bool idle() const { return frames.empty(); }

 private:
  struct Frame {
    std::uint8_t value;
    bool framingError;
    double start;
    double bit;  // the sender's bit time, in cycles
    double end() const { return start + kBitsPerFrame * bit; }
    bool level(double at) const;  // within the frame
  };

  bool level(double at) const;
  // The first change from high to low at or after `from`, if the wire is known to have one.
  bool fallingEdgeFrom(double from, double& edge) const;
  bool matched(double senderBit, double receiverBit) const;

  std::uint32_t cpuHertz;
  std::deque<Frame> frames;
  double freeAt = 0;
  double searchFrom = 0;  // the receiver looks for the next start bit from here
};

}  // namespace board
