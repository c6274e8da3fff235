// servo-cam-monitor as a user runs it: on a pseudo-terminal of its own, on a
// device path, and with arguments it must refuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "channel_frame.h"
#include "child_process.h"
#include "deadline.h"
#include "descriptors.h"
#include "fatal_signals.h"
#include "pty_pair.h"

namespace {

using support::Bytes;
using support::Milliseconds;

constexpr Milliseconds kLineTimeout(5000);
// The link pauses 2 s after opening a device before the monitor listens.
constexpr Milliseconds kDeviceReadyTimeout(8000);
constexpr Milliseconds kNoLineWait(200);
constexpr const char* kPtyPrefix = "pseudo-terminal for the program: ";

std::vector<std::string> monitorCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {SERVO_CAM_MONITOR_PATH};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// servo-cam-monitor run with arguments, its stdout read line by line.
class MonitorProcess {
 public:
  explicit MonitorProcess(const std::vector<std::string>& arguments) {
    support::ProcessOptions options;
    options.command = monitorCommand(arguments);
    if (process.start(options).ok) {
      lines.emplace(process.output());
    }
  }

  // The next stdout line without its line feed; none if it did not come in time or stdout
  // closed first.
  std::optional<std::string> readLine(Milliseconds timeout) {
    return lines ? lines->next(timeout) : std::nullopt;
  }
  std::string errorOutput() const { return lines ? process.errors().text() : std::string(); }

  support::Process process;

 private:
  std::optional<support::LineReader> lines;
};

// The monitor run with arguments to its end: its exit status (none if it did not end in time)
// and its stderr.
support::ToolResult monitorRun(const std::vector<std::string>& arguments) {
  return support::runTool(monitorCommand(arguments));
}

void writeAll(int fd, const Bytes& bytes) {
  ASSERT_TRUE(support::writeAll(fd, bytes.data(), bytes.size()));
}

Bytes framesFor(unsigned char command, const std::vector<int>& values) {
  Bytes bytes;
  for (int value : values) {
    const ChannelFrame frame = channelFrame(command, value);
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  return bytes;
}

// Values whose bytes a cooked terminal would alter or swallow: LF, CR, the
// flow-control characters, ^C, ^D, erase; and the ends of the range.
const std::vector<int> kTroublesomeValues = {0, 3, 4, 10, 13, 17, 19, 21, 127, 128, 180};

std::string frameLinePattern(char channel, int value) {
  const ChannelFrame frame = channelFrame(channel == 'A' ? kCommandA : kCommandF, value);
  char bytes[16];
  std::snprintf(bytes, sizeof bytes, "%02X %02X %02X", frame[0], frame[1], frame[2]);
  return std::string(R"(^ *\d+\.\d{3} s  )") + channel + " \\(pin " + (channel == 'A' ? "7" : "8") +
         "\\)  value " + std::to_string(value) + "  \\[" + bytes + "\\]$";
}

void expectLine(MonitorProcess& monitor, const std::string& pattern) {
  const std::optional<std::string> line = monitor.readLine(kLineTimeout);
  ASSERT_TRUE(line.has_value()) << "no line for " << pattern;
  EXPECT_TRUE(std::regex_search(*line, std::regex(pattern))) << *line << "\n  !~ " << pattern;
}

void expectFrameLines(MonitorProcess& monitor, char channel, const std::vector<int>& values) {
  for (int value : values) {
    expectLine(monitor, frameLinePattern(channel, value));
  }
}

// Starts a monitor on its own pseudo-terminal and returns the slave path.
std::string startOnOwnPty(MonitorProcess& monitor) {
  const std::optional<std::string> first = monitor.readLine(kLineTimeout);
  if (!first || first->rfind(kPtyPrefix, 0) != 0) {
    ADD_FAILURE() << "first line: " << first.value_or("(none)");
    return {};
  }
  return first->substr(std::string(kPtyPrefix).size());
}

TEST(MonitorOnItsOwnPty, ShowsFramesAndDamageAsTheyComeAndEndsWhenTheFarEndCloses) {
  MonitorProcess monitor({});
  const std::string path = startOnOwnPty(monitor);
  ASSERT_FALSE(path.empty());
  // A program takes a while to open its port; the monitor must wait for it.
  ::usleep(300 * 1000);
  ASSERT_TRUE(monitor.process.running()) << "ended before anyone opened " << path;

  // Opened as a program would, without any terminal settings of its own.
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0) << path;
  EXPECT_FALSE(monitor.readLine(kNoLineWait).has_value()) << "a line before any byte was sent";

  writeAll(slave, framesFor(kCommandA, kTroublesomeValues));
  expectFrameLines(monitor, 'A', kTroublesomeValues);
  writeAll(slave, framesFor(kCommandF, kTroublesomeValues));
  expectFrameLines(monitor, 'F', kTroublesomeValues);

  writeAll(slave, {0x05, 0x06, 0xE7, 0x16, 0xE8, 0x0A, 0x00, 0x95, 0xE7, 0x16, 0x90});
  expectLine(monitor, R"(^ *\d+\.\d{3} s  damaged: stray value bytes \[05 06\]$)");
  expectLine(monitor, R"(^ *\d+\.\d{3} s  damaged: cut short \[E7 16\]$)");
  expectLine(monitor, frameLinePattern('F', 10));
  expectLine(monitor, R"(^ *\d+\.\d{3} s  damaged: unknown command \[95\]$)");
  expectLine(monitor, R"(damaged: value byte with top bit set \[E7 16 90\]$)");
  // A frame still open when the line closes is reported before the end. It leaves in one write
  // behind a whole frame, and a pty hands one small write to its reader in one piece: the whole
  // frame's line shows that the monitor has read the open one too, so the line may close.
  writeAll(slave, {0xE7, 0x7F, 0x7F, 0xE8, 0x0A});
  expectLine(monitor, R"(A \(pin 7\)  value 16383  \[E7 7F 7F\]  out of range$)");
  ::close(slave);
  expectLine(monitor, R"(damaged: cut short \[E8 0A\]$)");
  EXPECT_EQ(monitor.process.waitForExit(kLineTimeout), std::optional<int>(0));
}

TEST(MonitorOnItsOwnPty, TimeCountsFromTheStart) {
  MonitorProcess monitor({});
  const std::string path = startOnOwnPty(monitor);
  ASSERT_FALSE(path.empty());
  ::usleep(500 * 1000);
  const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  writeAll(slave, framesFor(kCommandA, {90}));
  const std::optional<std::string> line = monitor.readLine(kLineTimeout);
  ASSERT_TRUE(line.has_value());
  EXPECT_GE(std::stod(*line), 0.5) << *line;
  ::close(slave);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsTheMonitorWithStatusZero) {
  MonitorProcess monitor({});
  ASSERT_FALSE(startOnOwnPty(monitor).empty());
  monitor.process.sendSignal(GetParam());
  EXPECT_EQ(monitor.process.waitForExit(kLineTimeout), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, StopSignal, ::testing::Values(SIGINT, SIGTERM));

// A device here is the slave of a PtyPair, left in the default, cooked settings: the
// monitor listening on it must make it raw. The master is watched this long for an echo.
constexpr Milliseconds kEchoWait(200);

void expectListening(MonitorProcess& monitor, const std::string& path) {
  const std::optional<std::string> line = monitor.readLine(kDeviceReadyTimeout);
  ASSERT_TRUE(line.has_value()) << monitor.errorOutput();
  EXPECT_EQ(*line, "listening on " + path + " at 9600 baud, 8N1");
}

TEST(MonitorOnADevice, ReadsEveryByteUnalteredWithoutEcho) {
  support::PtyPair line;
  ASSERT_TRUE(line.isOpen());
  MonitorProcess monitor({line.slavePath()});
  expectListening(monitor, line.slavePath());
  const termios listening = line.slaveSettings();
  EXPECT_EQ(listening.c_lflag & (ICANON | ECHO | ISIG), 0u) << "the line is still cooked";

  writeAll(line.master(), framesFor(kCommandF, kTroublesomeValues));
  expectFrameLines(monitor, 'F', kTroublesomeValues);
  EXPECT_EQ(line.drainMaster(kEchoWait), Bytes()) << "the line echoed what it received";
}

// The device unplugged (its line hangs up, its node goes) and plugged back at the same name: the
// monitor says so, waits, listens again as at start, and still ends on a stop signal.
TEST(MonitorOnADevice, WaitsForADeviceThatWentAndListensAgainOnItsReturn) {
  support::DeviceName name;
  auto line = std::make_unique<support::PtyPair>();
  ASSERT_TRUE(line->isOpen());
  ASSERT_TRUE(name.pointAt(line->slavePath()));
  MonitorProcess monitor({name.path()});
  expectListening(monitor, name.path());

  line->closeMaster();
  name.remove();
  const std::string gone =
      "servo-cam-monitor: " + name.path() + " is gone; waiting for it to come back\n";
  ASSERT_TRUE(monitor.process.errors().waitFor(gone, kLineTimeout)) << monitor.errorOutput();
  EXPECT_TRUE(monitor.process.running());

  line = std::make_unique<support::PtyPair>();
  ASSERT_TRUE(line->isOpen());
  ASSERT_TRUE(name.pointAt(line->slavePath()));
  expectListening(monitor, name.path());
  EXPECT_EQ(support::exclusiveFlag(line->slave()), std::optional<int>(1));
  writeAll(line->master(), framesFor(kCommandA, {150}));
  expectFrameLines(monitor, 'A', {150});
  const std::string errors = monitor.errorOutput();
  EXPECT_EQ(errors.find(gone), errors.rfind(gone)) << "said gone more than once: " << errors;

  // Gone again, and stopped while it waits.
  line->closeMaster();
  ASSERT_TRUE(monitor.process.errors().waitFor(gone + gone, kLineTimeout));
  monitor.process.sendSignal(SIGINT);
  EXPECT_EQ(monitor.process.waitForExit(kLineTimeout), std::optional<int>(0));
}

TEST(MonitorOnADevice, RefusesADeviceAnotherMonitorHolds) {
  support::PtyPair line;
  ASSERT_TRUE(line.isOpen());
  MonitorProcess first({line.slavePath()});
  expectListening(first, line.slavePath());

  const support::ToolResult second = monitorRun({line.slavePath()});
  EXPECT_EQ(second.status, std::optional<int>(2));
  EXPECT_NE(second.errors.find("cannot open " + line.slavePath()), std::string::npos)
      << second.errors;
  EXPECT_TRUE(first.process.running());
}

// The line is the monitor's from its open on: what the device sends in the settle pause shows,
// what was queued before the open does not.
TEST(MonitorOnADevice, ShowsEveryByteSentAfterTheOpenAndNoneFromBefore) {
  support::PtyPair line;
  ASSERT_TRUE(line.isOpen());
  writeAll(line.master(), framesFor(kCommandA, {1, 2}));
  const support::Clock::time_point startedAt = support::Clock::now();
  MonitorProcess monitor({line.slavePath()});
  // The link sets the exclusive flag once the line is raw and its input dropped; the settle
  // pause follows.
  ASSERT_TRUE(
      support::waitUntil([&] { return support::exclusiveFlag(line.slave()) == 1; }, kLineTimeout))
      << "the monitor never took the line";
  writeAll(line.master(), framesFor(kCommandF, {90}));
  EXPECT_FALSE(monitor.readLine(Milliseconds(0)).has_value()) << "listening before the pause";
  expectListening(monitor, line.slavePath());
  EXPECT_GE(support::millisecondsSince(startedAt), support::kSettlePause - support::kReadSlack)
      << "listening before the settle pause was over";
  writeAll(line.master(), framesFor(kCommandA, {150}));
  expectFrameLines(monitor, 'F', {90});
  expectFrameLines(monitor, 'A', {150});
  EXPECT_FALSE(monitor.readLine(kNoLineWait).has_value()) << "a line for bytes from before";
}

// Signals that end a process by default: SIGINT and SIGTERM end the monitor as it means to
// (status 0), the others by themselves; either way the port is free again.
class MonitorFatalSignal : public ::testing::TestWithParam<support::FatalSignal> {};

TEST_P(MonitorFatalSignal, LeavesTheDeviceFreeForAnOrdinaryUser) {
  const int signalNumber = GetParam().number;
  if (support::handledAtLoad(signalNumber)) {
    GTEST_SKIP() << "the programs handle " << GetParam().name << " themselves (a sanitizer does)";
  }
  support::noCoreFiles();
  support::PtyPair line;
  ASSERT_TRUE(line.isOpen());
  // Only root may hand the line over, and only root can become that user for the last check.
  if (::geteuid() == 0) {
    ASSERT_EQ(::fchown(line.slave(), support::kOrdinaryUser, support::kOrdinaryUser), 0);
  }
  MonitorProcess monitor({line.slavePath()});
  expectListening(monitor, line.slavePath());
  ASSERT_EQ(support::exclusiveFlag(line.slave()).value_or(1), 1);

  monitor.process.sendSignal(signalNumber);
  const bool endsItself = signalNumber == SIGINT || signalNumber == SIGTERM;
  EXPECT_EQ(monitor.process.waitForExit(kLineTimeout),
            std::optional<int>(endsItself ? 0 : 128 + signalNumber));
  EXPECT_EQ(support::exclusiveFlag(line.slave()).value_or(0), 0) << "the line stays exclusive";
  if (::geteuid() != 0) {
    GTEST_SKIP() << "opening as an ordinary user needs root to become one";
  }
  EXPECT_EQ(support::ordinaryUserOpenError(line.slavePath()), 0) << "errno of the open";
}

INSTANTIATE_TEST_SUITE_P(Signals, MonitorFatalSignal,
                         ::testing::ValuesIn(support::someFatalSignals()),
                         [](const ::testing::TestParamInfo<support::FatalSignal>& info) {
                           return info.param.name;
                         });

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* expectedError;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedArguments : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArguments, ExitWithStatusTwoAndSayWhy) {
  const support::ToolResult run = monitorRun(GetParam().arguments);
  EXPECT_EQ(run.status, std::optional<int>(2));
  EXPECT_NE(run.errors.find(GetParam().expectedError), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArguments,
    ::testing::Values(
        RefusedCase{"UnknownOption", {"--fast"}, "unknown option --fast"},
        RefusedCase{"BaudWithoutNumber", {"/dev/null", "--baud"}, "--baud needs a number"},
        RefusedCase{"BaudNotANumber", {"--baud", "fast", "/dev/null"}, "positive whole number"},
        RefusedCase{"BaudZero", {"--baud=0", "/dev/null"}, "positive whole number"},
        RefusedCase{"BaudNegative", {"--baud", "-9600", "/dev/null"}, "positive whole number"},
        RefusedCase{"BaudTrailingJunk", {"--baud", "9600x", "/dev/null"}, "positive whole number"},
        RefusedCase{"BaudWithoutDevice", {"--baud", "9600"}, "applies to a DEVICE"},
        RefusedCase{"TwoDevices", {"/dev/ttyS0", "/dev/ttyS1"}, "one device only"},
        RefusedCase{"EmptyDevicePath", {""}, "the device path is empty"},
        RefusedCase{"MissingDevice",
                    {"/dev/no-such-serial-port"},
                    "cannot open /dev/no-such-serial-port: No such file or directory"},
        RefusedCase{"NoTerminal", {"/dev/null"}, "cannot open /dev/null as a serial line"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(MonitorOnADevice, RefusesASpeedTheLineDoesNotTake) {
  support::PtyPair line;
  ASSERT_TRUE(line.isOpen());
  const support::ToolResult run = monitorRun({"--baud", "12345", line.slavePath()});
  EXPECT_EQ(run.status, std::optional<int>(2));
  EXPECT_NE(run.errors.find("at 12345 baud"), std::string::npos) << run.errors;
}

TEST(MonitorHelp, PrintsUsageAndExitsZero) {
  MonitorProcess monitor({"--help"});
  const std::optional<std::string> first = monitor.readLine(kLineTimeout);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->rfind("Usage: servo-cam-monitor", 0), 0u) << *first;
  EXPECT_EQ(monitor.process.waitForExit(kLineTimeout), std::optional<int>(0));
}

TEST(MonitorHelp, NamesTheManualPage) {
  const support::ToolResult run = monitorRun({"--help"});
  EXPECT_TRUE(run.succeeded()) << run.errors;
  EXPECT_NE(run.output.find("man servo-cam-monitor"), std::string::npos) << run.output;
}

// Wherever --version stands, it answers alone: nothing is opened, no argument checked.
class MonitorVersion : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(MonitorVersion, PrintsTheProjectsVersionAndExitsZero) {
  const support::ToolResult run = monitorRun(GetParam());
  EXPECT_EQ(run.status, std::optional<int>(0)) << run.errors;
  EXPECT_EQ(run.output, std::string("servo-cam-monitor ") + SERVO_CAM_VERSION + "\n");
  EXPECT_EQ(run.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Placements, MonitorVersion,
                         ::testing::Values(std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"/dev/no-such-port",
                                                                    "--version"}));

}  // namespace
