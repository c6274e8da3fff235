/*
 * Models the wire as a queue of frames in sending order, with times in fractional cycles. Sending
 * appends a frame and moves `freeAt` to its end; receiving works forward from `searchFrom` and
 * drops the frames that end by then. Both positions persist between calls, so each receive carries
 * on where the last one stopped.
 */
#include "serial_line.h"

#include <algorithm>
#include <cmath>

namespace board {

namespace {

constexpr int kStopBit = kBitsPerFrame - 1;
constexpr double kMiddle = 0.5;

// Rounds up, so a reported cycle is never earlier than the event: 1666.67 becomes 1667.
Cycle cycleAt(double at) { return static_cast<Cycle>(std::ceil(at)); }

}  // namespace

bool SerialLine::Frame::level(double at) const {
  const int bit = static_cast<int>((at - start) / this->bit);
  if (bit <= 0) {
    return false;  // the start bit
  }
  if (bit >= kStopBit) {
    return !framingError;
  }
  // Data goes out lowest bit first: bit 1 of the frame is bit 0 of the value.
  return ((value >> (bit - 1)) & 1) != 0;
}

Cycle SerialLine::send(std::uint8_t value, Cycle at, double senderBaud, bool framingError) {
  const double start = std::max(freeAt, static_cast<double>(at));
  frames.push_back({value, framingError, start, cpuHertz / senderBaud});
  freeAt = frames.back().end();
  return cycleAt(start);
}

bool SerialLine::level(double at) const {
  for (const Frame& frame : frames) {
    if (at < frame.start) {
      return true;  // idle between frames
    }
    if (at < frame.end()) {
      return frame.level(at);
    }
  }
  return true;
}

// Levels change only at bit boundaries, so half a bit either side of each is enough to tell.
bool SerialLine::fallingEdgeFrom(double from, double& edge) const {
  for (const Frame& frame : frames) {
    for (int bit = 0; bit <= kStopBit; ++bit) {
      const double at = frame.start + bit * frame.bit;
      if (at < from) {
        continue;
      }
      // Just before at, the wire still shows the bit (or the idle or stop level) before it.
      if (!frame.level(at + frame.bit * kMiddle) && level(at - frame.bit * kMiddle)) {
        edge = at;
        return true;
      }
    }
  }
  return false;
}

// At 16 MHz, 9600 against 9615 baud differs by 2.6 cycles of 1664 and matches; 115200 against
// 117647 differs by 2.9 of 136 and does not.
bool SerialLine::matched(double senderBit, double receiverBit) const {
  return std::abs(senderBit - receiverBit) <= kMatchedSpeeds * receiverBit;
}

std::vector<LineByte> SerialLine::receive(Cycle until, double receiverBaud) {
  const double known = static_cast<double>(until);
  const double bit = cpuHertz / receiverBaud;
  std::vector<LineByte> received;
  for (;;) {
    while (!frames.empty() && frames.front().end() <= searchFrom) {
      frames.pop_front();
    }
    if (frames.empty()) {
      break;
    }
    const Frame& next = frames.front();
    // A frame already partly read bit by bit starts before `searchFrom` and must be finished that
    // way.
    if (matched(next.bit, bit) && next.start >= searchFrom) {
      if (next.start > known) {
        break;
      }
      received.push_back({next.value, next.framingError, cycleAt(next.start), cycleAt(next.end())});
      searchFrom = next.end();
      continue;
    }
    double edge = 0;
    if (!fallingEdgeFrom(searchFrom, edge)) {
      searchFrom = freeAt;  // no start bit in what is on the wire
      continue;
    }
    const double stopSample = edge + (kStopBit + kMiddle) * bit;
    if (stopSample > known) {
      // Nothing has been consumed, so a later call finds the same edge again.
      break;
    }
    if (level(edge + kMiddle * bit)) {
      searchFrom = edge + kMiddle * bit;  // a glitch, not a start bit
      continue;
    }
    std::uint8_t value = 0;
    for (int data = 0; data < 8; ++data) {
      if (level(edge + (1 + data + kMiddle) * bit)) {
        value |= static_cast<std::uint8_t>(1u << data);
      }
    }
    received.push_back({value, !level(stopSample), cycleAt(edge), cycleAt(stopSample)});
    // Resuming mid stop bit leaves room for a faster sender's next start bit.
    searchFrom = stopSample;
  }
  return received;
}

Cycle SerialLine::nextLook(Cycle now, double receiverBaud) const {
  const double bit = cpuHertz / receiverBaud;
  const Frame& next = frames.front();
  if (matched(next.bit, bit) && next.start >= searchFrom) {
    return std::max(now, cycleAt(next.start));
  }
  return now + cycleAt(bit);  // read bit by bit: look again a bit time on
}

}  // namespace board
