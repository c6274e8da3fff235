// Reading servo-cam-board's report while the board is still writing it: a line cut short is no
// byte and no pulse yet.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "board_run.h"

namespace {

struct ReportCase {
  // Becomes the suffix of the test's name, so it must be unique among the cases and hold letters
  // and digits only.
  const char* name;
  std::string text;
  std::vector<board_test::Cycle> widths;  // of the pulses read, in order
  std::vector<board_test::Cycle> byteTimes;
};

// The cut lines still scan: "pulse 8 at 300 width 17" fills all three fields and "byte 5A at 12"
// both of its own. Only dropping the text after the last newline keeps them out; a failed match
// would not. The last row has no newline at all, so nothing of it may be read.
const ReportCase kCases[] = {
    {"WholeLines", "byte E7 at 100\npulse 7 at 200 width 17616\n", {17616}, {100}},
    {"PulseCutInItsWidth", "pulse 7 at 200 width 17616\npulse 8 at 300 width 17", {17616}, {}},
    {"ByteCutInItsTime", "byte E7 at 100\nbyte 5A at 12", {}, {100}},
    {"NothingWholeYet", "pulse 7 at 200 width 2", {}, {}},
};

// GoogleTest finds this through the argument's namespace and prints a failing case by its name
// instead of its raw bytes.
void PrintTo(const ReportCase& reportCase, std::ostream* out) { *out << reportCase.name; }

class BoardReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(BoardReportTest, TakesWholeLinesOnly) {
  const board_test::Report report = board_test::parseReport(GetParam().text);
  std::vector<board_test::Cycle> widths;
  for (const board_test::ReportedPulse& pulse : report.pulses) {
    widths.push_back(pulse.width);
  }
  std::vector<board_test::Cycle> byteTimes;
  for (const board_test::ReportedByte& byte : report.bytes) {
    byteTimes.push_back(byte.at);
  }
  EXPECT_EQ(widths, GetParam().widths);
  EXPECT_EQ(byteTimes, GetParam().byteTimes);
}

INSTANTIATE_TEST_SUITE_P(Reports, BoardReportTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReportCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
