// Port names and channel frames: pure functions, no device needed, so these
// also run in the Windows build.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>

#include "channel_frame.h"
#include "port_name.h"

namespace {

// One row pairs a port number with both spellings of its path, so each build checks the POSIX and
// the Windows form whatever it runs on.
struct PortNameCase {
  int portNumber;
  // Counts from zero, one below the port number: 19 gives ttyS18, and INT_MIN gives -2147483649,
  // which a 32-bit int cannot hold.
  const char* posixPath;
  // Keeps the number unchanged behind the device prefix, which Windows requires from COM10
  // upwards; the rows expect it for COM1 too.
  const char* windowsPath;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the struct's namespace;
// without it a failure would dump the row's raw bytes.
void PrintTo(const PortNameCase& c, std::ostream* out) { *out << "port " << c.portNumber; }

std::string portCaseName(const testing::TestParamInfo<PortNameCase>& info) {
  const int n = info.param.portNumber;
  // Test names may not contain a minus sign, so -5 becomes "Minus5". Widening comes before the
  // negation because -INT_MIN overflows an int.
  return n < 0 ? "Minus" + std::to_string(-static_cast<long long>(n)) : std::to_string(n);
}

class PortNameTest : public testing::TestWithParam<PortNameCase> {};

TEST_P(PortNameTest, NamesTheDeviceInBothForms) {
  const PortNameCase& c = GetParam();
  EXPECT_EQ(posixPortPath(c.portNumber), c.posixPath);
  EXPECT_EQ(windowsPortPath(c.portNumber), c.windowsPath);
#ifdef _WIN32
  EXPECT_EQ(portDevicePath(c.portNumber), c.windowsPath);
#else
  EXPECT_EQ(portDevicePath(c.portNumber), c.posixPath);
#endif
}

// COM1 is ttyS0; the extremes check that nothing overflows or is cut short.
INSTANTIATE_TEST_SUITE_P(
    Table, PortNameTest,
    testing::Values(PortNameCase{1, "/dev/ttyS0", "\\\\.\\COM1"},
                    PortNameCase{19, "/dev/ttyS18", "\\\\.\\COM19"},
                    PortNameCase{10, "/dev/ttyS9", "\\\\.\\COM10"},
                    PortNameCase{256, "/dev/ttyS255", "\\\\.\\COM256"},
                    PortNameCase{0, "/dev/ttyS-1", "\\\\.\\COM0"},
                    PortNameCase{-5, "/dev/ttyS-6", "\\\\.\\COM-5"},
                    PortNameCase{INT_MAX, "/dev/ttyS2147483646", "\\\\.\\COM2147483647"},
                    PortNameCase{INT_MIN, "/dev/ttyS-2147483649", "\\\\.\\COM-2147483648"}),
    portCaseName);

struct FrameCase {
  unsigned char command;
  int value;
  ChannelFrame expected;
};

void PrintTo(const FrameCase& c, std::ostream* out) {
  *out << "command " << static_cast<int>(c.command) << " value " << c.value;
}

std::string frameCaseName(const testing::TestParamInfo<FrameCase>& info) {
  // Any command other than kCommandA is labelled F. Names must be unique within the suite, so a
  // command and value pair can appear in the table only once.
  return (info.param.command == kCommandA ? "A" : "F") + std::to_string(info.param.value);
}

class ChannelFrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(ChannelFrameTest, SplitsTheValueIntoSevenBitHalves) {
  const FrameCase& c = GetParam();
  // The low seven bits come first, then the next seven: 150 = 1 * 128 + 22 gives 0x16, 0x01. Both
  // value bytes thus stay below 0x80, while the command bytes lie above it.
  EXPECT_EQ(channelFrame(c.command, c.value), c.expected);
}

// The expected command bytes are written as literals, so a changed constant fails here. Values 127
// and 128 straddle the carry into the second half.
INSTANTIATE_TEST_SUITE_P(Table, ChannelFrameTest,
                         testing::Values(FrameCase{kCommandA, 0, {0xE7, 0x00, 0x00}},
                                         FrameCase{kCommandA, 127, {0xE7, 0x7F, 0x00}},
                                         FrameCase{kCommandA, 128, {0xE7, 0x00, 0x01}},
                                         FrameCase{kCommandA, 150, {0xE7, 0x16, 0x01}},
                                         FrameCase{kCommandA, 180, {0xE7, 0x34, 0x01}},
                                         FrameCase{kCommandF, 90, {0xE8, 0x5A, 0x00}},
                                         FrameCase{kCommandF, 180, {0xE8, 0x34, 0x01}},
                                         // Line feed and carriage return as value bytes.
                                         FrameCase{kCommandA, 10, {0xE7, 0x0A, 0x00}},
                                         FrameCase{kCommandF, 13, {0xE8, 0x0D, 0x00}},
                                         // The largest value the two halves hold.
                                         FrameCase{kCommandF, 0x3FFF, {0xE8, 0x7F, 0x7F}}),
                         frameCaseName);

}  // namespace
