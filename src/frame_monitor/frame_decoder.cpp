/*
 * Sorts a byte stream into whole channel frames and pieces of damage, one byte at a time. feed
 * hands each byte to step, which picks a handler by the command bit. The open frame waits in
 * pending between calls, so it may be split over several blocks; pending is either empty or starts
 * with a known command byte. finish belongs after the last block.
 */
#include "frame_decoder.h"

#include <utility>

namespace {

bool isKnownCommand(unsigned char byte) { return byte == kCommandA || byte == kCommandF; }

DecodedFrame decodeFrame(const std::vector<unsigned char>& bytes) {
  DecodedFrame frame;
  frame.bytes = {bytes[0], bytes[1], bytes[2]};
  frame.channel = bytes[0] == kCommandA ? 'A' : 'F';
  frame.pin = bytes[0] & kPinBits;
  // Low bits come first: with seven bits a byte, 0x34 then 0x01 give 52 + 128 = 180.
  frame.value = bytes[1] | (bytes[2] << kValueBits);
  return frame;
}

bool isStrayRun(const DecodedEvent& event) {
  const auto* damage = std::get_if<DamagedBytes>(&event);
  return damage != nullptr && damage->kind == FrameDamage::kStrayValueBytes;
}

}  // namespace

const char* damageName(FrameDamage kind) {
  switch (kind) {
    case FrameDamage::kValueByteWithTopBit:
      return "value byte with top bit set";
    case FrameDamage::kUnknownCommand:
      return "unknown command";
    case FrameDamage::kCutShort:
      return "cut short";
    case FrameDamage::kStrayValueBytes:
      return "stray value bytes";
  }
  return "unknown damage";
}

std::optional<DecodedEvent> FrameDecoder::step(unsigned char byte) {
  if ((byte & kCommandBit) != 0) {
    return takeCommandByte(byte);
  }
  return takeValueByte(byte);
}

std::optional<DecodedEvent> FrameDecoder::takeCommandByte(unsigned char byte) {
  if (pending.empty()) {
    if (isKnownCommand(byte)) {
      pending.push_back(byte);
      return std::nullopt;
    }
    return DamagedBytes{FrameDamage::kUnknownCommand, {byte}};
  }
  // The new command closes the old frame and opens its own: A, one value byte, then F reports the
  // first two and leaves F pending.
  if (isKnownCommand(byte)) {
    DamagedBytes cut = takePending(FrameDamage::kCutShort);
    pending.push_back(byte);
    return cut;
  }
  // The offending byte joins the damage and no frame stays open, so value bytes after it count as
  // strays.
  pending.push_back(byte);
  return takePending(FrameDamage::kValueByteWithTopBit);
}

std::optional<DecodedEvent> FrameDecoder::takeValueByte(unsigned char byte) {
  if (pending.empty()) {
    return DamagedBytes{FrameDamage::kStrayValueBytes, {byte}};
  }
  pending.push_back(byte);
  if (pending.size() < static_cast<std::size_t>(kFrameLength)) {
    return std::nullopt;
  }
  const DecodedFrame frame = decodeFrame(pending);
  pending.clear();
  return frame;
}

DamagedBytes FrameDecoder::takePending(FrameDamage kind) {
  DamagedBytes damage{kind, std::move(pending)};
  // A moved-from vector has no promised content, and the handlers rely on pending being empty
  // here.
  pending.clear();
  return damage;
}

std::vector<DecodedEvent> FrameDecoder::feed(const unsigned char* data, std::size_t length) {
  std::vector<DecodedEvent> events;
  for (std::size_t i = 0; i < length; ++i) {
    std::optional<DecodedEvent> event = step(data[i]);
    if (!event) {
      continue;
    }
    // step reports strays singly; a run that spans two feed calls gives two events, since events
    // starts empty.
    if (isStrayRun(*event) && !events.empty() && isStrayRun(events.back())) {
      std::get<DamagedBytes>(events.back()).bytes.push_back(data[i]);
      continue;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

std::optional<DecodedEvent> FrameDecoder::finish() {
  if (pending.empty()) {
    return std::nullopt;
  }
  return takePending(FrameDamage::kCutShort);
}
