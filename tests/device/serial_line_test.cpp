// The simulated board's serial line: what a receiver reads off the wire at its own speed.
#include "serial_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

namespace {

using board::Cycle;
using board::LineByte;
using board::SerialLine;

constexpr std::uint32_t kCpuHertz = 16000000;

struct Sent {
  std::uint8_t value;
  bool framingError = false;
};

struct Read {
  std::uint8_t value;
  bool framingError;
  bool operator==(const Read& other) const {
    return value == other.value && framingError == other.framingError;
  }
};

void PrintTo(const Read& read, std::ostream* out) {
  *out << std::hex << "0x" << int{read.value} << (read.framingError ? " (framing error)" : "");
}

struct LineCase {
  const char* name;
  double senderBaud;
  double receiverBaud;
  std::vector<Sent> sent;
  std::vector<Read> read;
};

void PrintTo(const LineCase& lineCase, std::ostream* out) { *out << lineCase.name; }

const LineCase kCases[] = {
    // The program's 9600 against the firmware's divider, 0.2 % off.
    {"SameSpeed",
     9600,
     9615,
     {{0xE7}, {0x5A}, {0x00}},
     {{0xE7, false}, {0x5A, false}, {0x00, false}}},
    // avrdude's 115200 against optiboot's 117647: read bit by bit, and still right.
    {"TwoPercentApart",
     115200,
     117647,
     {{0x30}, {0x20}, {0xFF}},
     {{0x30, false}, {0x20, false}, {0xFF, false}}},
    {"FramingErrorSent", 9600, 9615, {{0x16, true}}, {{0x16, true}}},
    {"FramingErrorReadBitByBit", 115200, 117647, {{0x16, true}}, {{0x16, true}}},
    // 0xE7 at 9600 read at 115200: the start bit is longer than a whole byte there, and so is
    // the low run of data bits 3 and 4; nothing else has a falling edge.
    {"SenderTwelveTimesSlower", 9600, 115200, {{0xE7}}, {{0x00, true}, {0x00, true}}},
    // 0x00 at 115200 read at 9600: its low run of 9 fast bits ends within the receiver's start
    // bit, and the idle line after it reads as ones.
    {"SenderTwelveTimesFaster", 115200, 9600, {{0x00}}, {{0xFF, false}}},
};

class SerialLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SerialLineTest, ReadsWhatAReceiverAtItsOwnSpeedWould) {
  const LineCase& lineCase = GetParam();
  SerialLine line(kCpuHertz);
  for (const Sent& byte : lineCase.sent) {
    line.send(byte.value, 0, lineCase.senderBaud, byte.framingError);
  }
  const Cycle later = kCpuHertz;  // a second on, the wire has long been idle
  std::vector<Read> read;
  for (const LineByte& byte : line.receive(later, lineCase.receiverBaud)) {
    read.push_back({byte.value, byte.framingError});
  }
  EXPECT_EQ(read, lineCase.read);
  EXPECT_TRUE(line.idle());
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialLineTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SerialLineTimingTest, BytesFollowEachOtherAtTheSendersPaceAndArriveOnlyOnceOnTheWire) {
  SerialLine line(kCpuHertz);
  constexpr double kBaud = 9600;
  const auto byteTime = static_cast<Cycle>(std::lround(kCpuHertz * board::kBitsPerFrame / kBaud));
  EXPECT_EQ(line.send(0xE7, 100, kBaud), 100u);
  EXPECT_NEAR(static_cast<double>(line.send(0x16, 100, kBaud)), 100.0 + byteTime, 1);

  // At matched speeds a byte is handed over as its start bit begins, not before.
  EXPECT_TRUE(line.receive(99, kBaud).empty());
  const std::vector<LineByte> first = line.receive(100 + byteTime / 2, kBaud);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].value, 0xE7);
  EXPECT_NEAR(static_cast<double>(first[0].endsAt), 100.0 + byteTime, 1);
  const std::vector<LineByte> second = line.receive(100 + 2 * byteTime, kBaud);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].value, 0x16);

  // Read bit by bit, a byte is there once its stop bit has been sampled.
  SerialLine slower(kCpuHertz);
  slower.send(0x55, 0, 115200);
  const double bit = kCpuHertz / 117647.0;
  EXPECT_TRUE(slower.receive(static_cast<Cycle>(9 * bit), 117647).empty());
  EXPECT_EQ(slower.receive(static_cast<Cycle>(10 * bit), 117647).size(), 1u);
}

}  // namespace
