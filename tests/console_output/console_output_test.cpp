// The console's writer where its reader does not read: a pseudo-terminal whose reader sent
// XOFF (Ctrl-S), a pipe that is full. Printing never waits; what was printed comes out, in
// order, once the reader takes it, and what the bound dropped is said.
#include "console_output.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deadline.h"
#include "descriptors.h"
#include "pty_pair.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::PtyPair;

constexpr char kXoff = '\x13';
constexpr char kXon = '\x11';
constexpr support::Milliseconds kArrival(5000);
constexpr support::Milliseconds kQuiet(200);
constexpr std::chrono::milliseconds kShortWait(100);

std::string numberedLine(int number) { return "line " + std::to_string(number) + "\n"; }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A terminal that passes the lines through as written (no \r added) and stops its output on
// XOFF from the reader, as a terminal emulator's does.
class StoppedTerminalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(terminal.isOpen());
    termios settings = terminal.slaveSettings();
    settings.c_oflag &= ~OPOST;
    settings.c_iflag |= IXON;
    settings.c_lflag &= ~(ICANON | ECHO);
    ASSERT_TRUE(terminal.setSlaveSettings(settings));
    ASSERT_NO_FATAL_FAILURE(sendFromReader(kXoff));
    // The terminal takes XOFF a moment after it is sent: stopped once it offers no room.
    ASSERT_TRUE(support::waitUntil([this] { return !offersRoom(); }, kArrival));
  }

  void sendFromReader(char control) {
    ASSERT_TRUE(support::writeAll(terminal.master(), &control, 1));
  }

  bool offersRoom() const {
    pollfd watched{terminal.slave(), POLLOUT, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & POLLOUT) != 0;
  }

  PtyPair terminal;
};

TEST_F(StoppedTerminalTest, PrintsReturnAtOnceAndTheLinesComeInOrderOnceTheReaderGoesOn) {
  ConsoleWriter console(terminal.slave(), terminal.slave());
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    expected += numberedLine(i);
  }
  // Printed on a thread of its own, so that a print that waits for the reader fails the case
  // here instead of hanging it.
  std::promise<void> printed;
  std::future<void> returned = printed.get_future();
  std::thread printer([&console, &printed] {
    for (int i = 0; i < 20; ++i) {
      console.print(i % 2 == 0 ? ConsoleStream::Out : ConsoleStream::Err, numberedLine(i));
    }
    printed.set_value();
  });
  if (returned.wait_for(kArrival) != std::future_status::ready) {
    ADD_FAILURE() << "print waited for the stopped terminal";
    sendFromReader(kXon);  // lets the printer go, to be joined
  }
  printer.join();
  EXPECT_FALSE(console.drain(kShortWait)) << "a stopped terminal took lines";
  EXPECT_EQ(terminal.drainMaster(kQuiet), Bytes{});

  ASSERT_NO_FATAL_FAILURE(sendFromReader(kXon));
  EXPECT_EQ(text(terminal.readAtMaster(expected.size(), kArrival)), expected);
  EXPECT_TRUE(console.drain(kArrival));
  EXPECT_EQ(console.droppedCount(), 0u);
}

TEST_F(StoppedTerminalTest, PastTheBoundLinesAreDroppedAndTheirNumberSaidInTheirPlace) {
  constexpr std::size_t kBound = 4;
  constexpr int kPrinted = 10;
  ConsoleWriter console(terminal.slave(), terminal.slave(), kBound);
  for (int i = 0; i < kPrinted; ++i) {
    console.print(ConsoleStream::Err, numberedLine(i));
  }
  // The writer may hold a line already, waiting in its write: one more than the bound is kept.
  const std::size_t dropped = console.droppedCount();
  EXPECT_GE(dropped, kPrinted - kBound - 1);
  EXPECT_LE(dropped, kPrinted - kBound);

  ASSERT_NO_FATAL_FAILURE(sendFromReader(kXon));
  ASSERT_TRUE(console.drain(kArrival));
  console.print(ConsoleStream::Out, "after\n");
  ASSERT_TRUE(console.drain(kArrival));
  std::istringstream lines(text(terminal.drainMaster(kQuiet)));
  const std::string noticeStart = "[!] ";
  const std::string noticeEnd = " lines of output dropped: nobody read them";
  int lastNumber = -1;
  std::size_t kept = 0;
  std::size_t said = 0;
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    last = line;
    if (line.rfind("line ", 0) == 0) {
      const int number = std::stoi(line.substr(5));
      EXPECT_GT(number, lastNumber) << "out of order";
      lastNumber = number;
      ++kept;
    } else if (line.rfind(noticeStart, 0) == 0 && line.size() > noticeEnd.size() &&
               line.compare(line.size() - noticeEnd.size(), noticeEnd.size(), noticeEnd) == 0) {
      EXPECT_GT(kept, 0u) << "said before any line went missing";
      said += std::stoul(line.substr(noticeStart.size()));
    } else {
      EXPECT_EQ(line, "after") << "an unexpected line";
    }
  }
  EXPECT_EQ(last, "after");
  EXPECT_EQ(said, dropped) << "the drops said are not the drops counted";
  EXPECT_EQ(kept + dropped, static_cast<std::size_t>(kPrinted));
}

// A terminal stopped while the port's refusal flips between two reasons and the camera is
// lost: once the reader goes on, with nothing printed after, the drops are said and the
// newest state of each comes after them, whether its line was dropped or kept.
struct LastWordCase {
  const char* name;
  std::vector<std::pair<StateOf, std::string>> printed;  // in order; Nothing: a plain line
  std::vector<std::string> tail;                         // the last lines, the notice's first
};

void PrintTo(const LastWordCase& c, std::ostream* out) { *out << c.name; }

class DropsSaidTest : public StoppedTerminalTest,
                      public testing::WithParamInterface<LastWordCase> {};

std::vector<std::pair<StateOf, std::string>> refusalsFlipping(int times, const char* last) {
  std::vector<std::pair<StateOf, std::string>> lines = {{StateOf::Camera, "camera lost\n"}};
  for (int i = times; i > 0; --i) {
    const bool saysBusy = (i % 2 == 1) == (std::string(last) == "busy");  // i == 1 says last
    lines.emplace_back(StateOf::Port, saysBusy ? "refused: busy\n" : "refused: denied\n");
  }
  return lines;
}

const std::string kNoticeEnd = " lines of output dropped: nobody read them";

// The lines of text, each drop notice's count replaced by DROPPED.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    const bool notice =
        line.rfind("[!] ", 0) == 0 && line.size() > kNoticeEnd.size() &&
        line.compare(line.size() - kNoticeEnd.size(), kNoticeEnd.size(), kNoticeEnd) == 0;
    lines.push_back(notice ? "[!] DROPPED" : line);
  }
  return lines;
}

std::size_t dropsSaid(const std::string& text) {
  std::size_t said = 0;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("[!] ", 0) == 0) {
      said += std::stoul(line.substr(4));
    }
  }
  return said;
}

TEST_P(DropsSaidTest, AreSaidWithoutALaterLineAndThePresentStateComesLast) {
  constexpr std::size_t kBound = 4;
  ConsoleWriter console(terminal.slave(), terminal.slave(), kBound);
  for (const auto& [about, line] : GetParam().printed) {
    console.print(ConsoleStream::Err, line, about);
  }
  const std::size_t dropped = console.droppedCount();
  ASSERT_GT(dropped, 0u);

  ASSERT_NO_FATAL_FAILURE(sendFromReader(kXon));
  ASSERT_TRUE(console.drain(kArrival)) << "the notice was never written";
  const std::string shown = text(terminal.drainMaster(kQuiet));
  const std::vector<std::string> lines = linesOf(shown);
  const std::vector<std::string>& tail = GetParam().tail;
  ASSERT_GE(lines.size(), tail.size());
  EXPECT_EQ(
      std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()), lines.end()),
      tail)
      << testing::PrintToString(lines);
  EXPECT_EQ(dropsSaid(shown), dropped);
  EXPECT_EQ(console.droppedCount(), dropped) << "the states said again counted as drops";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DropsSaidTest,
    testing::Values(
        // camera, then 4,185 refusals: the notice, the newest refusal; the camera's line kept.
        LastWordCase{"RefusalFlippedOddTimes",
                     refusalsFlipping(4185, "busy"),
                     {"[!] DROPPED", "refused: busy"}},
        LastWordCase{"RefusalFlippedEvenTimes",
                     refusalsFlipping(4186, "denied"),
                     {"[!] DROPPED", "refused: denied"}},
        // Both dropped: said again in the order they were last printed.
        LastWordCase{"BothDropped",
                     {{StateOf::Nothing, "a\n"},
                      {StateOf::Nothing, "b\n"},
                      {StateOf::Nothing, "c\n"},
                      {StateOf::Nothing, "d\n"},
                      {StateOf::Nothing, "e\n"},
                      {StateOf::Camera, "camera lost\n"},
                      {StateOf::Port, "port lost\n"},
                      {StateOf::Nothing, "f\n"},
                      {StateOf::Camera, "camera busy\n"}},
                     {"[!] DROPPED", "port lost", "camera busy"}},
        // Only plain lines dropped: nothing to say again; the notice comes last.
        LastWordCase{"PlainLinesDropped",
                     {{StateOf::Port, "port lost\n"},
                      {StateOf::Nothing, "a\n"},
                      {StateOf::Nothing, "b\n"},
                      {StateOf::Nothing, "c\n"},
                      {StateOf::Nothing, "d\n"},
                      {StateOf::Nothing, "e\n"},
                      {StateOf::Nothing, "f\n"}},
                     {"[!] DROPPED"}}),
    [](const testing::TestParamInfo<LastWordCase>& info) { return info.param.name; });

TEST_F(StoppedTerminalTest, FinishingEndsTheWriterWithinItsBoundAndCountsWhatWasLeft) {
  ConsoleWriter console(terminal.slave(), terminal.slave());
  for (int i = 0; i < 3; ++i) {
    console.print(ConsoleStream::Out, numberedLine(i));
  }
  EXPECT_EQ(console.finish(kShortWait), 3u);
  console.print(ConsoleStream::Out, "too late\n");
  EXPECT_EQ(console.droppedCount(), 1u);

  ASSERT_NO_FATAL_FAILURE(sendFromReader(kXon));
  EXPECT_EQ(terminal.drainMaster(kQuiet), Bytes{}) << "a line was written after the finish";
}

// A pipe whose reader has not read: full to the last byte before anything is printed.
TEST(FullPipeTest, PrintsReturnAtOnceAndTheLinesFollowWhatWasThereOnceTheReaderReads) {
  support::FullPipe pipe;
  ASSERT_TRUE(pipe.isOpen());
  std::string expected;
  ConsoleWriter console(pipe.writeEnd(), pipe.writeEnd());
  for (int i = 0; i < 5; ++i) {
    console.print(ConsoleStream::Out, numberedLine(i));
    expected += numberedLine(i);
  }
  EXPECT_FALSE(console.drain(kShortWait)) << "a full pipe took lines";

  const std::string read = pipe.readUntil(expected, kArrival);
  EXPECT_EQ(read.substr(0, pipe.filled()), std::string(pipe.filled(), 'x'));
  EXPECT_EQ(read.substr(std::min(read.size(), pipe.filled())), expected);
  EXPECT_TRUE(console.drain(kArrival));
}

}  // namespace
