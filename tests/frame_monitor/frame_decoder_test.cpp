/*
 * Checks FrameDecoder by turning each event it returns into a short text and comparing the texts,
 * in order, with those expected. Most tests go through a helper that feeds a stream in pieces of a
 * chosen size and then ends it, so the event for an unfinished frame comes last. One group encodes
 * values and expects them back, a table of hand-written bytes covers damage, and the last two
 * tests call the decoder directly because they check what a single feed or finish returns.
 */
#include "frame_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "channel_frame.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const unsigned char* bytes, std::size_t count) {
  std::string text;
  // Room for the longest piece: a space, two hex digits and the terminating zero.
  char digits[4];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += digits;
  }
  return text;
}

// "A7=150 [E7 16 01]" or "cut short [E7 16]": everything an event holds.
std::string describe(const DecodedEvent& event) {
  if (const auto* frame = std::get_if<DecodedFrame>(&event)) {
    // The channel is made a string first, so that + joins text instead of adding to a character
    // code.
    return std::string(1, frame->channel) + std::to_string(frame->pin) + "=" +
           std::to_string(frame->value) + " [" + hex(frame->bytes.data(), 3) + "]";
  }
  const auto& damage = std::get<DamagedBytes>(event);
  return std::string(damageName(damage.kind)) + " [" +
         hex(damage.bytes.data(), damage.bytes.size()) + "]";
}

// Feeds in pieces of chunkSize bytes (all at once for 0), then ends the stream.
std::vector<std::string> decodeInChunks(const Bytes& stream, std::size_t chunkSize) {
  FrameDecoder decoder;
  std::vector<std::string> seen;
  // An empty stream fed all at once gives a step of 0, but the loop below then never starts.
  const std::size_t step = chunkSize == 0 ? stream.size() : chunkSize;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    // The last piece may be shorter: 5 bytes in pieces of 2 go in as 2, 2 and 1.
    const std::size_t length = std::min(step, stream.size() - at);
    for (const DecodedEvent& event : decoder.feed(stream.data() + at, length)) {
      seen.push_back(describe(event));
    }
  }
  if (const auto last = decoder.finish()) {
    seen.push_back(describe(*last));
  }
  return seen;
}

class RoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RoundTrip, EveryValueOfBothChannelsComesBackUnchanged) {
  Bytes stream;
  std::vector<std::string> expected;
  for (int value = 0; value <= kHighestPosition; ++value) {
    // The two commands alternate, so each frame is followed directly by one of the other channel,
    // with nothing between them.
    for (unsigned char command : {kCommandA, kCommandF}) {
      const ChannelFrame frame = channelFrame(command, value);
      stream.insert(stream.end(), frame.begin(), frame.end());
      // Channel, pin and value are set from the loop, not read back from the encoded frame; only
      // the bytes are the encoder's.
      DecodedFrame decoded;
      decoded.channel = command == kCommandA ? 'A' : 'F';
      decoded.pin = command == kCommandA ? 7 : 8;
      decoded.value = value;
      decoded.bytes = frame;
      expected.push_back(describe(decoded));
    }
  }
  EXPECT_EQ(decodeInChunks(stream, GetParam()), expected);
}

// 0 is the whole stream at once; the odd sizes split frames at every offset.
INSTANTIATE_TEST_SUITE_P(ChunkSizes, RoundTrip, ::testing::Values(0, 1, 2, 4, 5, 7, 64));

// The name becomes the end of the test's name, so it must be unique and hold only letters and
// digits.
struct DamageCase {
  const char* name;
  Bytes stream;
  std::vector<std::string> expected;
};

// GoogleTest calls this when it prints a parameter, which keeps reports to the case's name.
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class DamagedStream : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedStream, IsReportedAndDecodingPicksUpAtTheNextCommand) {
  const DamageCase& c = GetParam();
  // Fed as one block, because stray bytes are joined only within a block: in single bytes, [05 06]
  // would be two events.
  EXPECT_EQ(decodeInChunks(c.stream, 0), c.expected);
}

// The low seven bits of a value come first: 16 01 is 22 + 1 * 128 = 150, and 7F 7F is 127 + 127 *
// 128 = 16383.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DamagedStream,
    ::testing::Values(
        DamageCase{"StrayBytesBeforeAnyCommand",
                   {0x05, 0x06, 0xE7, 0x16, 0x01},
                   {"stray value bytes [05 06]", "A7=150 [E7 16 01]"}},
        DamageCase{"UnknownCommandAndItsData",
                   {0xF0, 0x01, 0x02, 0xE8, 0x0A, 0x00},
                   {"unknown command [F0]", "stray value bytes [01 02]", "F8=10 [E8 0A 00]"}},
        DamageCase{"CutShortAfterOneValueByte",
                   {0xE7, 0x16, 0xE8, 0x0A, 0x00},
                   {"cut short [E7 16]", "F8=10 [E8 0A 00]"}},
        DamageCase{"CutShortRightAfterTheCommand",
                   {0xE8, 0xE7, 0x16, 0x01},
                   {"cut short [E8]", "A7=150 [E7 16 01]"}},
        DamageCase{"ValueByteWithTopBitSet",
                   {0xE7, 0x16, 0x95, 0x01, 0xE8, 0x0A, 0x00},
                   {"value byte with top bit set [E7 16 95]", "stray value bytes [01]",
                    "F8=10 [E8 0A 00]"}},
        DamageCase{
            "DamageBetweenGoodFramesLosesNone",
            {0xE7, 0x16, 0x01, 0x33, 0xE8, 0x0A, 0x00, 0xE7, 0xE8, 0x05, 0x00, 0xA0, 0xE7, 0x00,
             0x00},
            {"A7=150 [E7 16 01]", "stray value bytes [33]", "F8=10 [E8 0A 00]", "cut short [E7]",
             "F8=5 [E8 05 00]", "unknown command [A0]", "A7=0 [E7 00 00]"}},
        DamageCase{"FrameOpenAtTheEndOfTheStream",
                   {0xE7, 0x16, 0x01, 0xE8, 0x0A},
                   {"A7=150 [E7 16 01]", "cut short [E8 0A]"}},
        // Well formed, but beyond any slider: decoded as it is.
        DamageCase{"LargestFourteenBitValue", {0xE7, 0x7F, 0x7F}, {"A7=16383 [E7 7F 7F]"}}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST(FrameDecoderFeed, JoinsStrayBytesWithinABlockOnly) {
  FrameDecoder decoder;
  const unsigned char first[] = {0x01, 0x02};
  const unsigned char second[] = {0x03};
  std::vector<std::string> seen;
  for (const DecodedEvent& event : decoder.feed(first, sizeof first)) {
    seen.push_back(describe(event));
  }
  for (const DecodedEvent& event : decoder.feed(second, sizeof second)) {
    seen.push_back(describe(event));
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"stray value bytes [01 02]", "stray value bytes [03]"}));
}

TEST(FrameDecoderFinish, LeavesNothingAfterACompleteFrameAndStartsAfresh) {
  FrameDecoder decoder;
  const ChannelFrame frame = channelFrame(kCommandA, 90);
  EXPECT_EQ(decoder.feed(frame.data(), frame.size()).size(), 1u);
  EXPECT_FALSE(decoder.finish().has_value());

  // The same decoder goes on after finish(); a command with one value byte is still incomplete, so
  // feed returns nothing yet.
  const unsigned char open[] = {kCommandF, 0x01};
  EXPECT_TRUE(decoder.feed(open, sizeof open).empty());
  ASSERT_TRUE(decoder.finish().has_value());
  EXPECT_FALSE(decoder.finish().has_value()) << "the open frame is reported once";
}

}  // namespace
