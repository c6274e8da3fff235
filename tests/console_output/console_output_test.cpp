// The console's writer where its reader does not read: a pseudo-terminal whose reader sent
// XOFF (Ctrl-S), a pipe that is full. Printing never waits; what was printed comes out, in
// order, once the reader takes it, and what the bound dropped is said.
#include "console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>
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
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int flags = ::fcntl(ends[1], F_GETFL);
  ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
  const std::string filler(4096, 'x');
  std::size_t filled = 0;
  for (ssize_t written = 0; written >= 0;) {
    written = ::write(ends[1], filler.data(), filler.size());
    filled += written > 0 ? static_cast<std::size_t>(written) : 0;
  }
  for (ssize_t written = 0; written >= 0;) {
    written = ::write(ends[1], filler.data(), 1);
    filled += written > 0 ? 1 : 0;
  }
  ::fcntl(ends[1], F_SETFL, flags);

  std::string expected;
  {
    ConsoleWriter console(ends[1], ends[1]);
    for (int i = 0; i < 5; ++i) {
      console.print(ConsoleStream::Out, numberedLine(i));
      expected += numberedLine(i);
    }
    EXPECT_FALSE(console.drain(kShortWait)) << "a full pipe took lines";

    std::string read;
    std::vector<char> buffer(65536);
    while (read.size() < filled + expected.size()) {
      const ssize_t got = ::read(ends[0], buffer.data(), buffer.size());
      ASSERT_GT(got, 0);
      read.append(buffer.data(), static_cast<std::size_t>(got));
    }
    EXPECT_EQ(read.substr(0, filled), std::string(filled, 'x'));
    EXPECT_EQ(read.substr(filled), expected);
    EXPECT_TRUE(console.drain(kArrival));
  }
  support::closeDescriptor(ends[0]);
  support::closeDescriptor(ends[1]);
}

}  // namespace
