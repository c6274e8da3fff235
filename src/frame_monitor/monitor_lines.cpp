/*
 * Turns a decoded event and a time into the text of one output line: the time column, then either
 * the frame's channel, pin, value and bytes or the kind of damage and its bytes.
 */
#include "monitor_lines.h"

#include <cstdio>

namespace {

std::string hexBytes(const unsigned char* bytes, std::size_t count) {
  std::string text;
  // Two digits and the terminating null take three of these bytes.
  char hex[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
    if (i > 0) {
      text += ' ';
    }
    text += hex;
  }
  return text;
}

std::string timeColumn(double seconds) {
  char text[32];
  // The width is a minimum: 12.345 is padded to nine characters, while times from 100000 s on
  // widen the column.
  std::snprintf(text, sizeof text, "%9.3f s  ", seconds);
  return text;
}

std::string frameText(const DecodedFrame& frame) {
  char text[64];
  std::snprintf(text, sizeof text, "%c (pin %d)  value %d  [", frame.channel, frame.pin,
                frame.value);
  std::string line = text + hexBytes(frame.bytes.data(), frame.bytes.size()) + "]";
  // Larger values still decode, but no slider of the program sends them.
  if (frame.value > kHighestPosition) {
    line += "  out of range";
  }
  return line;
}

std::string damageText(const DamagedBytes& damage) {
  return std::string("damaged: ") + damageName(damage.kind) + " [" +
         hexBytes(damage.bytes.data(), damage.bytes.size()) + "]";
}

}  // namespace

std::string monitorLine(double secondsSinceStart, const DecodedEvent& event) {
  // Null when the event holds no frame, so std::get below is evaluated just for damage.
  const auto* frame = std::get_if<DecodedFrame>(&event);
  return timeColumn(secondsSinceStart) +
         (frame != nullptr ? frameText(*frame) : damageText(std::get<DamagedBytes>(event)));
}
