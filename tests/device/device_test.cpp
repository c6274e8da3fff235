// The built firmware on the simulated board: streams written into its pseudo-terminal, the
// pulse widths on pins 7 and 8 afterwards.
#include <gtest/gtest.h>

#include <algorithm>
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
using board_test::kPositionSettle;
using board_test::kPulsePeriod;
using support::Milliseconds;

constexpr Milliseconds kReportTimeout(5000);
constexpr Cycle kPeriodTolerance = 1 * kCyclesPerMicrosecond;

// Part of a stream: bytes written at once, then a pause. framingError bytes go in through the
// board's control descriptor, as a line with a framing error would deliver them.
struct Piece {
  std::string bytes;
  Milliseconds pauseAfter{0};
  bool framingError = false;
  // The pause must reach the chip whole: it stands for a gap longer than a frame's.
  bool pauseOnChip = false;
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
Piece thenGap(const std::string& text, Milliseconds gap) { return {text, gap, false, true}; }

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
    {"LowByteLate", {kBoth90, thenGap("\xE7"_b, Milliseconds(40)), bytes("\x16\x01"_b)}, 90, 90},
    {"HighByteLate", {kBoth90, thenGap("\xE7\x16"_b, Milliseconds(40)), bytes("\x01"_b)}, 90, 90},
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

// Lets a pause pass on the chip as well as on the wall clock: a board that falls behind real
// time (a loaded machine, a sanitizer build) would otherwise take the bytes on both sides of the
// pause in one go. Its pulses tell its time, a period at a time, so the chip's pause may come out
// up to a period longer.
void pauseOnTheChip(BoardRun& board, std::size_t sent, Milliseconds pause) {
  ASSERT_TRUE(board.waitForBytes(sent, kReportTimeout)) << board.errors();
  const Cycle until =
      board.bytes().back().at + static_cast<Cycle>(pause.count()) * kCyclesPerMillisecond;
  ASSERT_TRUE(board.waitForPulsesFrom(7, until, kReportTimeout)) << board.errors();
}

// Writes each piece, its pause counted from its write. Pieces that take the other way in wait
// until the board has the bytes before them, so that the order holds.
void writeStream(BoardRun& board, const std::vector<Piece>& stream, std::size_t& sent) {
  for (std::size_t i = 0; i < stream.size(); ++i) {
    const Piece& piece = stream[i];
    if (i > 0 && piece.framingError != stream[i - 1].framingError) {
      ASSERT_TRUE(board.waitForBytes(sent, kReportTimeout)) << board.errors();
    }
    const support::Clock::time_point writtenAt = support::Clock::now();
    if (piece.framingError) {
      for (char byte : piece.bytes) {
        ASSERT_TRUE(board.writeWithFramingError(static_cast<unsigned char>(byte)));
      }
    } else {
      ASSERT_TRUE(board.write(piece.bytes));
    }
    sent += piece.bytes.size();
    std::this_thread::sleep_until(writtenAt + piece.pauseAfter);
    if (piece.pauseOnChip) {
      ASSERT_NO_FATAL_FAILURE(pauseOnTheChip(board, sent, piece.pauseAfter));
    }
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
  const support::Outcome started = board.start(SERVO_CAM_BOARD, firmware(), true);
  ASSERT_TRUE(started.ok) << started.reason;

  std::size_t sent = 0;
  ASSERT_NO_FATAL_FAILURE(writeStream(board, streamCase.stream, sent));
  const std::vector<board_test::ReportedByte> received = board.bytes();
  ASSERT_EQ(received.size(), sent);
  const Cycle settledFrom = received.back().at + kPositionSettle;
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

namespace {

// A frame that ends this long before a pulse rises shows in that pulse. The byte times the board
// reports are the line's; simavr's UART model hands a byte to the firmware up to about a byte
// time (1.04 ms) away from that, later for a lone byte, earlier for one queued behind another.
constexpr Cycle kUncertain = 2 * 16667;

TEST(DeviceTimingTest, EachPulseShowsTheLastFrameBeforeItAndIsNeverCutOrStretched) {
  BoardRun board;
  const support::Outcome started = board.start(SERVO_CAM_BOARD, firmware());
  ASSERT_TRUE(started.ok) << started.reason;
  // Both pins swing end to end every 7 ms, so frames land at every point of the period, inside
  // pulses too.
  constexpr int kFrames = 60;
  constexpr Milliseconds kFramePause(7);
  auto next = support::Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const bool high = (i / 2) % 2 == 0;
    const std::string frame = i % 2 == 0 ? (high ? "\xE7\x34\x01"_b : "\xE7\x00\x00"_b)
                                         : (high ? "\xE8\x00\x00"_b : "\xE8\x34\x01"_b);
    ASSERT_TRUE(board.write(frame));
    next += kFramePause;
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(board.waitForBytes(3 * kFrames, kReportTimeout)) << board.errors();
  const std::vector<board_test::SentFrame> frames = board_test::framesIn(board.bytes());
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));

  for (int pin : {7, 8}) {
    SCOPED_TRACE(::testing::Message() << "pin " << pin);
    ASSERT_TRUE(
        board.waitForPulsesFrom(pin, frames.back().endsAt + kPositionSettle, kReportTimeout));
    const std::vector<board_test::ReportedPulse> pulses = board.pulses(pin);
    expectWholePulsesEveryPeriod(pulses);
    for (const board_test::ReportedPulse& pulse : pulses) {
      std::optional<board_test::SentFrame> shown;  // the last frame for pin well before the rise
      bool close = false;  // one ended around the rise: either width may be right
      for (const board_test::SentFrame& frame : frames) {
        if (frame.pin != pin) {
          continue;
        }
        if (frame.endsAt + kUncertain <= pulse.risesAt) {
          shown = frame;
        } else if (frame.endsAt < pulse.risesAt + kUncertain) {
          close = true;
        }
      }
      if (!shown || close) {
        continue;
      }
      EXPECT_NEAR(static_cast<double>(pulse.width), board_test::expectedWidth(shown->position),
                  kCyclesPerMicrosecond)
          << "the pulse at cycle " << pulse.risesAt << " does not show position " << shown->position
          << " of the frame that ended at " << shown->endsAt;
    }
  }
}

TEST(DeviceNarrowBuildTest, PulsesSpanOneToTwoMilliseconds) {
  if (std::string(SERVO_CAM_DEVICE_NARROW_HEX).empty()) {
    GTEST_SKIP() << "no --narrow build of the firmware was given (SERVO_CAM_DEVICE_NARROW_HEX)";
  }
  const std::pair<std::string, std::pair<int, int>> steps[] = {
      {"\xE7\x00\x00\xE8\x34\x01"_b, {0, 180}},
      {"\xE7\x5A\x00\xE8\x5A\x00"_b, {90, 90}},
  };
  BoardRun board;
  const support::Outcome started = board.start(SERVO_CAM_BOARD, SERVO_CAM_DEVICE_NARROW_HEX);
  ASSERT_TRUE(started.ok) << started.reason;
  std::size_t sent = 0;
  for (const auto& [stream, positions] : steps) {
    ASSERT_TRUE(board.write(stream));
    sent += stream.size();
    ASSERT_TRUE(board.waitForBytes(sent, kReportTimeout));
    const Cycle settledFrom = board.bytes().back().at + kPositionSettle;
    for (const auto& [pin, position] : {std::pair{7, positions.first}, {8, positions.second}}) {
      ASSERT_TRUE(board.waitForPulsesFrom(pin, settledFrom, kReportTimeout));
      const board_test::ReportedPulse last = board.pulses(pin).back();
      EXPECT_NEAR(static_cast<double>(last.width),
                  board_test::expectedWidth(position, board_test::kNarrowRange),
                  kCyclesPerMicrosecond)
          << "pin " << pin << " at position " << position;
    }
  }
}

}  // namespace
