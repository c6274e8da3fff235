// Long seeded streams fed straight into the simulated chip's UART, in simulated time, so they run
// many times faster than real time: floods of good frames, values out of range, gaps around the
// 20 ms limit, garbage between frames. The edge log of the whole run must keep every rule: each
// pulse within the range and of a position its pin was sent, one rise every 20 ms, no pulse on a
// pin before its first good frame, and each pin's last pulse that of its last good frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pulse_width.h"
#include "simulated_board.h"
#include "wire_format.h"

namespace {

using board::Cycle;
using board::Pin;

constexpr Cycle kCyclesPerMicrosecond = board::kCpuHertz / 1000000;
constexpr Cycle kCyclesPerMillisecond = 1000 * kCyclesPerMicrosecond;
constexpr Cycle kPeriod = 20 * kCyclesPerMillisecond;
constexpr int kMaxPosition = kHighestPosition;
constexpr int kMaxValue = (1 << (2 * kValueBits)) - 1;  // what a frame's value bytes can carry
// The firmware under test is the one with the wider range.
constexpr double kNarrowestMicroseconds = device::kMinPulseMicroseconds;
constexpr double kWidestMicroseconds = device::kMaxPulseMicroseconds;
// The widths' tolerance. A width is rounded to Timer1's tick, 0.5 µs (8 cycles), so it is up to
// half a tick from the formula; each edge lags its compare match by the interrupt's entry, which
// waits 0 to 3 cycles for the instruction under way to finish (CALL and RET take 4).
constexpr double kRoundingCycles = 4;
constexpr Cycle kLagCycles = 3;
// A new position shows at its pin's next pulse, the first within half a period more.
constexpr Cycle kSettle = 2 * kPeriod;
// Bytes more than 20 ms apart belong to no frame. simavr hands a byte queued behind another to
// the firmware up to a byte time (1.04 ms) sooner than a lone one, so the bytes either side of a
// gap can seem that much further apart than they are on the line: the gaps keep clear of that.
constexpr Cycle kGapUnderFrom = 18 * kCyclesPerMillisecond;
constexpr Cycle kGapUnderTo = 18 * kCyclesPerMillisecond + 800 * kCyclesPerMicrosecond;
constexpr Cycle kGapOverFrom = 20 * kCyclesPerMillisecond + 200 * kCyclesPerMicrosecond;
constexpr Cycle kGapOverTo = 21 * kCyclesPerMillisecond;

// A byte for the line. gapBefore: its start this long after the start of the byte before it;
// 0 sends it right behind the bytes before it.
struct LineByte {
  std::uint8_t value;
  bool framingError = false;
  Cycle gapBefore = 0;
};

// A frame the board must take: its pin, its position and its last byte in the stream.
struct GoodFrame {
  Pin pin;
  int position;
  std::size_t lastByte;
};

struct Stream {
  std::vector<LineByte> bytes;
  std::vector<GoodFrame> good;
  Cycle lineTime = 0;  // about how long it lasts on the line
};

enum class Kind { Flood, OutOfRange, Gaps, Garbage };

struct FuzzCase {
  Kind kind;
  unsigned seed;
};

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Flood:
      return "Flood";
    case Kind::OutOfRange:
      return "OutOfRange";
    case Kind::Gaps:
      return "Gaps";
    case Kind::Garbage:
      return "Garbage";
  }
  return "Unknown";
}

std::string caseName(const FuzzCase& fuzzCase) {
  return kindName(fuzzCase.kind) + "Seed" + std::to_string(fuzzCase.seed);
}

void PrintTo(const FuzzCase& fuzzCase, std::ostream* out) { *out << caseName(fuzzCase); }

class StreamMaker {
 public:
  explicit StreamMaker(unsigned seed) : random(seed) {}

  int uniform(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); }
  Cycle uniformCycles(Cycle from, Cycle to) {
    return std::uniform_int_distribution<Cycle>(from, to)(random);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }
  Pin anyPin() { return chance(0.5) ? Pin::Seven : Pin::Eight; }

  void add(std::uint8_t value, bool framingError = false, Cycle gapBefore = 0) {
    stream.bytes.push_back({value, framingError, gapBefore});
    stream.lineTime += std::max(gapBefore, board::kCyclesPerByte);
  }
  // A frame for pin with this value, `gap` before its byte `gapAt` (0 is the command byte).
  void frame(Pin pin, int value, std::size_t gapAt = 0, Cycle gap = 0) {
    const std::uint8_t bytes[kFrameLength] = {
        pin == Pin::Seven ? kCommandA : kCommandF, static_cast<std::uint8_t>(value & kValueMask),
        static_cast<std::uint8_t>((value >> kValueBits) & kValueMask)};
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      add(bytes[i], false, i == gapAt ? gap : 0);
    }
  }
  void goodFrame(Pin pin, int position, std::size_t gapAt = 0, Cycle gap = 0) {
    frame(pin, position, gapAt, gap);
    stream.good.push_back({pin, position, stream.bytes.size() - 1});
  }
  // A frame with a framing error in one of its bytes.
  void damagedFrame(Pin pin, int position) {
    frame(pin, position);
    stream.bytes[stream.bytes.size() - 1 - static_cast<std::size_t>(uniform(0, kFrameLength - 1))]
        .framingError = true;
  }
  // Random bytes, some with a framing error, none of them a good frame.
  void garbage(int count) {
    const std::size_t from = stream.bytes.size();
    for (int i = 0; i < count; ++i) {
      add(static_cast<std::uint8_t>(uniform(0, 255)), chance(0.125));
    }
    auto plain = [&](std::size_t i, bool command) {
      const LineByte& byte = stream.bytes[i];
      return !byte.framingError && ((byte.value & kCommandBit) != 0) == command;
    };
    for (std::size_t i = from; i + 2 < stream.bytes.size(); ++i) {
      const std::uint8_t command = stream.bytes[i].value;
      if ((command == kCommandA || command == kCommandF) && plain(i, true) && plain(i + 1, false) &&
          plain(i + 2, false) &&
          (stream.bytes[i + 1].value | (stream.bytes[i + 2].value << kValueBits)) <= kMaxPosition) {
        stream.bytes[i + 2].value |= 0x02;  // 256 or more: out of range
      }
    }
  }

  Stream stream;

 private:
  std::mt19937 random;
};

// One unit of the stream's kind; only `pin` may get a good frame when onlyPin is set.
void addUnit(Kind kind, StreamMaker& maker, std::optional<Pin> onlyPin) {
  const Pin pin = onlyPin.value_or(maker.anyPin());
  const Pin other = pin == Pin::Seven ? Pin::Eight : Pin::Seven;
  const int position = maker.uniform(0, kMaxPosition);
  switch (kind) {
    case Kind::Flood:
      maker.goodFrame(pin, position);
      return;
    case Kind::OutOfRange:
      if (maker.chance(0.5)) {
        maker.goodFrame(pin, position);
      } else {
        maker.frame(onlyPin ? other : maker.anyPin(), maker.uniform(kMaxPosition + 1, kMaxValue));
      }
      return;
    case Kind::Gaps: {
      const bool over = maker.chance(0.5);
      const Cycle gap = over ? maker.uniformCycles(kGapOverFrom, kGapOverTo)
                             : maker.uniformCycles(kGapUnderFrom, kGapUnderTo);
      // 0: before it
      const std::size_t gapAt = static_cast<std::size_t>(maker.uniform(0, kFrameLength - 1));
      if (over && gapAt != 0) {
        maker.frame(onlyPin ? other : maker.anyPin(), position, gapAt, gap);
      } else {
        maker.goodFrame(pin, position, gapAt, gap);
      }
      return;
    }
    case Kind::Garbage:
      maker.garbage(maker.uniform(1, 8));
      if (maker.chance(0.25)) {
        maker.damagedFrame(onlyPin ? other : maker.anyPin(), maker.uniform(0, kMaxPosition));
      }
      maker.goodFrame(pin, position);
      return;
  }
}

// A lead in which only one pin gets good frames, then both, until the line has been busy this
// long.
Stream makeStream(const FuzzCase& fuzzCase, Cycle length) {
  StreamMaker maker(fuzzCase.seed);
  const Pin leading = maker.anyPin();
  const Cycle leadLength = maker.uniformCycles(10 * kPeriod, 50 * kPeriod);
  // The first byte at a different point of the period in each stream.
  maker.add(kCommandBit, false, maker.uniformCycles(1, kPeriod));
  while (maker.stream.lineTime < length) {
    addUnit(fuzzCase.kind, maker,
            maker.stream.lineTime < leadLength ? std::optional(leading) : std::nullopt);
  }
  return std::move(maker.stream);
}

// What the board did with a stream.
struct BoardLog {
  std::vector<board::Pulse> pulses;
  std::vector<Cycle> arrivals;  // each byte's, at the end of its stop bit
};

std::string firmware() {
  const char* chosen = std::getenv("SERVO_CAM_DEVICE_HEX");
  return chosen != nullptr && *chosen != '\0' ? chosen : SERVO_CAM_DEVICE_HEX;
}

// Plays the stream and runs on until every pin shows its last good frame.
::testing::AssertionResult play(const Stream& stream, BoardLog& played) {
  board::BoardEvents events;
  events.pulse = [&](const board::Pulse& pulse) { played.pulses.push_back(pulse); };
  events.byte = [&](const board::DeliveredByte& byte) { played.arrivals.push_back(byte.at); };
  board::SimulatedBoard chip(events);
  if (const std::string why = chip.load(firmware()); !why.empty()) {
    return ::testing::AssertionFailure() << why;
  }
  Cycle lastStart = 0;
  Cycle lineFree = 0;
  for (const LineByte& byte : stream.bytes) {
    if (byte.gapBefore > 0 && !chip.runUntil(lastStart + byte.gapBefore)) {
      return ::testing::AssertionFailure() << "the firmware stopped at cycle " << chip.now();
    }
    chip.send(byte.value, byte.framingError);
    lastStart = std::max(lineFree, chip.now());  // as the board queues it
    lineFree = lastStart + board::kCyclesPerByte;
  }
  if (!chip.runUntil(lineFree + kSettle + 2 * kPeriod)) {
    return ::testing::AssertionFailure() << "the firmware stopped at cycle " << chip.now();
  }
  if (played.arrivals.size() != stream.bytes.size()) {
    return ::testing::AssertionFailure()
           << played.arrivals.size() << " of " << stream.bytes.size() << " bytes arrived";
  }
  return ::testing::AssertionSuccess();
}

double expectedWidth(int position) {
  const double microseconds =
      kNarrowestMicroseconds +
      position * (kWidestMicroseconds - kNarrowestMicroseconds) / kMaxPosition;
  return microseconds * kCyclesPerMicrosecond;
}

bool widthShows(Cycle width, int position) {
  return std::abs(static_cast<double>(width) - expectedWidth(position)) <=
         kRoundingCycles + kLagCycles;
}

// Collects what broke a rule; the first few of them describe a failure.
class Findings {
 public:
  void add(const std::string& what) {
    if (++count <= kShown) {
      text << "\n  " << what;
    }
  }
  ::testing::AssertionResult result() const {
    if (count == 0) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << count << " broken rule(s), the first:" << text.str();
  }

 private:
  static constexpr int kShown = 8;
  int count = 0;
  std::ostringstream text;
};

void checkPin(Pin pin, const Stream& stream, const BoardLog& played, Findings& findings) {
  const std::string name = pin == Pin::Seven ? "pin 7" : "pin 8";
  std::vector<board::Pulse> pulses;
  std::copy_if(played.pulses.begin(), played.pulses.end(), std::back_inserter(pulses),
               [&](const board::Pulse& pulse) { return pulse.pin == pin; });
  std::vector<GoodFrame> good;
  std::copy_if(stream.good.begin(), stream.good.end(), std::back_inserter(good),
               [&](const GoodFrame& frame) { return frame.pin == pin; });
  if (good.empty()) {
    if (!pulses.empty()) {
      findings.add(name + " pulses without a good frame");
    }
    return;
  }
  if (pulses.empty()) {
    findings.add(name + " never pulses");
    return;
  }
  const Cycle firstGoodAt = played.arrivals[good.front().lastByte];
  if (pulses.front().risesAt <= firstGoodAt) {
    std::ostringstream what;
    what << name << " rises at " << pulses.front().risesAt << ", before its first good frame at "
         << firstGoodAt;
    findings.add(what.str());
  }
  std::vector<bool> sent(kMaxPosition + 1, false);
  for (const GoodFrame& frame : good) {
    sent[static_cast<std::size_t>(frame.position)] = true;
  }
  const double narrowest = kNarrowestMicroseconds * kCyclesPerMicrosecond - kLagCycles;
  const double widest = kWidestMicroseconds * kCyclesPerMicrosecond + kLagCycles;
  for (std::size_t i = 0; i < pulses.size(); ++i) {
    const board::Pulse& pulse = pulses[i];
    std::ostringstream where;
    where << name << ", pulse " << i << " at " << pulse.risesAt << ": ";
    const double width = static_cast<double>(pulse.width);
    if (width < narrowest || width > widest) {
      findings.add(where.str() + std::to_string(pulse.width) + " cycles, out of range");
    } else {
      bool known = false;
      for (int position = 0; position <= kMaxPosition && !known; ++position) {
        known = sent[static_cast<std::size_t>(position)] && widthShows(pulse.width, position);
      }
      if (!known) {
        findings.add(where.str() + std::to_string(pulse.width) +
                     " cycles, the width of no position this pin was sent");
      }
    }
    if (i > 0) {
      const Cycle period = pulse.risesAt - pulses[i - 1].risesAt;
      if (period + kLagCycles < kPeriod || period > kPeriod + kLagCycles) {
        findings.add(where.str() + std::to_string(period) + " cycles after the one before");
      }
    }
  }
  const GoodFrame& last = good.back();
  const board::Pulse& lastPulse = pulses.back();
  if (lastPulse.risesAt < played.arrivals[last.lastByte] + kSettle) {
    findings.add(name + "'s pulses end before its last frame shows");
  } else if (!widthShows(lastPulse.width, last.position)) {
    findings.add(name + "'s last pulse is " + std::to_string(lastPulse.width) +
                 " cycles wide, not that of its last good frame's position " +
                 std::to_string(last.position));
  }
}

// Each stream lasts this long on the line: 500 periods.
constexpr Cycle kStreamLength = 10000 * kCyclesPerMillisecond;

class DeviceFuzzTest : public ::testing::TestWithParam<FuzzCase> {};

TEST_P(DeviceFuzzTest, EveryPulseKeepsTheRules) {
  const Stream stream = makeStream(GetParam(), kStreamLength);
  ASSERT_FALSE(stream.good.empty());
  BoardLog played;
  ASSERT_TRUE(play(stream, played));
  Findings findings;
  checkPin(Pin::Seven, stream, played, findings);
  checkPin(Pin::Eight, stream, played, findings);
  EXPECT_TRUE(findings.result()) << stream.bytes.size() << " bytes, " << stream.good.size()
                                 << " good frames, " << played.pulses.size() << " pulses";
}

std::vector<FuzzCase> allCases() {
  std::vector<FuzzCase> cases;
  for (Kind kind : {Kind::Flood, Kind::OutOfRange, Kind::Gaps, Kind::Garbage}) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
      cases.push_back({kind, seed});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Streams, DeviceFuzzTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<FuzzCase>& info) {
                           return caseName(info.param);
                         });

}  // namespace
