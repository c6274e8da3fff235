// The built firmware on the simulated board: streams written into its pseudo-terminal, the
// pulse widths on pins 7 and 8 afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "board_run.h"

namespace {

using board_test::BoardRun;
using board_test::Cycle;
using board_test::kCyclesPerMicrosecond;
using board_test::kCyclesPerMillisecond;
using board_test::kPulsePeriod;
using harness::Milliseconds;

constexpr Milliseconds kReportTimeout(5000);
// A new position shows at the pin's next pulse; a pin's first pulse may wait up to half a
// period longer, as whether it rises is settled that much ahead.
constexpr Cycle kSettle = 2 * kPulsePeriod;
constexpr Cycle kPeriodTolerance = 1 * kCyclesPerMicrosecond;

// Part of a stream: bytes written at once, then a pause. framingError bytes go in through the
// board's control descriptor, as a line with a framing error would deliver them.
struct Piece {
  std::string bytes;
  Milliseconds pauseAfter{0};
  bool framingError = false;
};

struct StreamCase {
  const char* name;
  std::vector<Piece> stream;
  std::optional<int> pin7;  // the position its pulses show afterwards; nothing: no pulses
  std::optional<int> pin8;
};

// Literals with embedded zero bytes.
std::string operator""_b(const char* text, std::size_t size) { return std::string(text, size); }

const Piece kBoth90{"\xE7\x5A\x00\xE8\x5A\x00"_b};

Piece bytes(const std::string& text, Milliseconds pauseAfter = Milliseconds(0)) {
  return {text, pauseAfter};
}
Piece damaged(const std::string& text) { return {text, Milliseconds(0), true}; }

const StreamCase kCases[] = {
    {"Zero", {bytes("\xE7\x00\x00\xE8\x00\x00"_b)}, 0, 0},
    {"Ninety", {kBoth90}, 90, 90},
    {"OneFifty", {bytes("\xE7\x16\x01\xE8\x16\x01"_b)}, 150, 150},
    {"OneEighty", {bytes("\xE7\x34\x01\xE8\x34\x01"_b)}, 180, 180},
    {"ChannelsApart", {bytes("\xE7\x34\x01\xE8\x00\x00"_b)}, 180, 0},
    {"LaterFrameWins", {kBoth90, bytes("\xE7\x16\x01"_b)}, 150, 90},
    {"ValueAbove180", {kBoth90, bytes("\xE7\x35\x01\xE8\x7F\x7F"_b)}, 90, 90},
    {"OtherCommandsAndChannels",
     {kBoth90, bytes("\xE9\x16\x01\xE6\x16\x01\xE0\x16\x01\xF7\x16\x01\x97\x16\x01"_b)},
     90,
     90},
    {"ValueByteWithTopBit", {kBoth90, bytes("\xE7\x96\x01\xE8\x16\x81"_b)}, 90, 90},
    {"ValuesWithoutCommand", {kBoth90, bytes("\x16\x01\x34\x01"_b)}, 90, 90},
    {"CutShortByNextFrame", {kBoth90, bytes("\xE7\x16\xE8\x16\x01"_b)}, 90, 150},
    {"CutShortAtTheEnd", {kBoth90, bytes("\xE7\x16"_b)}, 90, 90},
    {"LowByteLate", {kBoth90, bytes("\xE7"_b, Milliseconds(40)), bytes("\x16\x01"_b)}, 90, 90},
    {"HighByteLate", {kBoth90, bytes("\xE7\x16"_b, Milliseconds(40)), bytes("\x01"_b)}, 90, 90},
    {"ShortGapIsFine", {kBoth90, bytes("\xE7\x16"_b, Milliseconds(5)), bytes("\x01"_b)}, 150, 90},
    {"FramingErrorInValue", {kBoth90, bytes("\xE7\x16"_b), damaged("\x01"_b)}, 90, 90},
    {"FramingErrorInCommand", {kBoth90, damaged("\xE8"_b), bytes("\x16\x01"_b)}, 90, 90},
    {"ReadsOnAfterDamage",
     {kBoth90, bytes("\xE7\x16"_b), damaged("\x01"_b), bytes("\xE8\x34\x01"_b)},
     90,
     180},
    {"NoPulsesOnPin7BeforeItsFrame",
     {bytes("\xE8\x5A\x00\xE7\x16\x16\x01\xE7\x35\x01"_b), damaged("\xE7\x16\x01"_b)},
     std::nullopt,
     90},
    {"NoPulsesOnPin8BeforeItsFrame", {bytes("\xE7\x5A\x00\xE8"_b)}, 90, std::nullopt},
    {"FirstFrameLate",
     {bytes("\x01"_b, Milliseconds(100)), bytes("\xE7\x00\x00"_b)},
     0,
     std::nullopt},
};

// Writes each piece, its pause counted from its write. Pieces that take the other way in wait
// until the board has the bytes before them, so that the order holds.
void writeStream(BoardRun& board, const std::vector<Piece>& stream, std::size_t& sent) {
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const Piece& piece = stream[i];
    if (i > 0 && piece.framingError != stream[i - 1].framingError) {
      ASSERT_TRUE(board.waitForBytes(sent, kReportTimeout)) << board.errors();
    }
    const harness::Clock::time_point writtenAt = harness::Clock::now();
    if (piece.framingError) {
      for (char byte : piece.bytes) {
        ASSERT_TRUE(board.writeWithFramingError(static_cast<unsigned char>(byte)));
      }
    } else {
      ASSERT_TRUE(board.write(piece.bytes));
    }
    sent += piece.bytes.size();
    std::this_thread::sleep_until(writtenAt + piece.pauseAfter);
  }
  ASSERT_TRUE(board.waitForBytes(sent, kReportTimeout)) << board.errors();
}

// Every pulse the pin made has the width of some position, a period after the one before.
void expectWholePulsesEveryPeriod(const std::vector<board_test::ReportedPulse>& pulses) {
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    EXPECT_TRUE(board_test::positionOf(pulses[i].width))
        << "pulse " << i << " of " << pulses[i].width << " cycles was cut or stretched";
    if (i > 0) {
      const Cycle period = pulses[i].risesAt - pulses[i - 1].risesAt;
      EXPECT_NEAR(static_cast<double>(period), kPulsePeriod, kPeriodTolerance) << "pulse " << i;
    }
  }
}

void expectPin(const BoardRun& board, int pin, std::optional<int> position, Cycle settledFrom,
               Cycle firstByteAt) {
  SCOPED_TRACE(::testing::Message() << "pin " << pin);
  const std::vector<board_test::ReportedPulse> pulses = board.pulses(pin);
  if (!position) {
    EXPECT_TRUE(pulses.empty()) << pulses.size() << " pulses, the first " << pulses.front().width
                                << " cycles wide";
    return;
  }
  ASSERT_FALSE(pulses.empty());
  EXPECT_GT(pulses.front().risesAt, firstByteAt) << "a pulse before anything was received";
  expectWholePulsesEveryPeriod(pulses);
  int settled = 0;
  for (const board_test::ReportedPulse& pulse : pulses) {
    if (pulse.risesAt >= settledFrom) {
      ++settled;
      EXPECT_NEAR(static_cast<double>(pulse.width), board_test::expectedWidth(*position),
                  kCyclesPerMicrosecond)
          << "expected position " << *position << ", the width is that of "
          << board_test::positionOf(pulse.width).value_or(-1);
    }
  }
  EXPECT_GT(settled, 0);
}

void PrintTo(const StreamCase& streamCase, std::ostream* out) { *out << streamCase.name; }

// The firmware under test: the one built for this tree, or another named in the environment.
std::string firmware() {
  const char* chosen = std::getenv("SERVO_CAM_DEVICE_HEX");
  return chosen != nullptr && *chosen != '\0' ? chosen : SERVO_CAM_DEVICE_HEX;
}

class DeviceStreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DeviceStreamTest, LeavesThePulseWidthsOfTheGoodFrames) {
  const StreamCase& streamCase = GetParam();
  BoardRun board;
  const harness::Outcome started = board.start(SERVO_CAM_BOARD, firmware(), true);
  ASSERT_TRUE(started.ok) << started.reason;

  std::size_t sent = 0;
  ASSERT_NO_FATAL_FAILURE(writeStream(board, streamCase.stream, sent));
  const std::vector<board_test::ReportedByte> received = board.bytes();
  ASSERT_EQ(received.size(), sent);
  const Cycle settledFrom = received.back().at + kSettle;
  for (int pin : {7, 8}) {
    ASSERT_TRUE(board.waitForPulsesFrom(pin, settledFrom + kPulsePeriod, kReportTimeout))
        << board.errors();
  }
  expectPin(board, 7, streamCase.pin7, settledFrom, received.front().at);
  expectPin(board, 8, streamCase.pin8, settledFrom, received.front().at);
}

INSTANTIATE_TEST_SUITE_P(Streams, DeviceStreamTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
