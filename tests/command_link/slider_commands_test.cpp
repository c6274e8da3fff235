// The slider callbacks through the program's own commandLink (with its real
// settle pause), connected to a pseudo-terminal. No window is needed: the
// callbacks are called directly.
#include "slider_commands.h"

#include <gtest/gtest.h>

#include "channel_frame.h"
#include "command_link.h"
#include "console_output.h"
#include "deadline.h"
#include "descriptors.h"
#include "link_test_timing.h"
#include "pty_pair.h"
#include "serial_link.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::Clock;
using support::kFramePause;
using support::millisecondsSince;
using support::StdinReplacement;
using support::StdoutCapture;

using SliderCallback = void (*)(int, void*);

struct MoveCase {
  SliderCallback callback;
  int* storedValue;
  int position;
  ChannelFrame frame;
};

const MoveCase kMoves[] = {
    {onSliderA, &sliderValueA, 0, {0xE7, 0x00, 0x00}},
    {onSliderA, &sliderValueA, 150, {0xE7, 0x16, 0x01}},
    {onSliderF, &sliderValueF, 90, {0xE8, 0x5A, 0x00}},
    {onSliderA, &sliderValueA, 180, {0xE7, 0x34, 0x01}},
    {onSliderF, &sliderValueF, 180, {0xE8, 0x34, 0x01}},
    {onSliderA, &sliderValueA, 10, {0xE7, 0x0A, 0x00}},
    {onSliderF, &sliderValueF, 13, {0xE8, 0x0D, 0x00}},
};

class SliderCommandsTest : public testing::Test {
 protected:
  void TearDown() override { commandLink.disconnect(); }

  void connectCommandLink() {
    ASSERT_TRUE(pty.isOpen());
    commandLink.connectPath(pty.slavePath().c_str(), kBaudRate);
    ASSERT_TRUE(commandLink.isConnected());
  }

  // Runs the move and checks what every move does, sent or not.
  void moveAndCheckPause(const MoveCase& move) {
    const Clock::time_point start = Clock::now();
    move.callback(move.position, nullptr);
    EXPECT_GE(millisecondsSince(start), kFramePause);
    EXPECT_EQ(*move.storedValue, move.position);
  }

  support::PtyPair pty;
};

TEST_F(SliderCommandsTest, EachMoveSendsOneFrameAndPauses) {
  ASSERT_NO_FATAL_FAILURE(connectCommandLink());
  for (const MoveCase& move : kMoves) {
    SCOPED_TRACE(move.position);
    moveAndCheckPause(move);
    // One send of the whole frame, not three of one byte each.
    EXPECT_EQ(commandLink.lastBytesWritten(), move.frame.size());
    const Bytes expected(move.frame.begin(), move.frame.end());
    EXPECT_EQ(pty.readAtMaster(move.frame.size(), kArrival), expected);
    EXPECT_EQ(pty.drainMaster(kQuiet), Bytes{});
  }
}

// What a device that came back gets: the positions of the sliders moved since start, sent or
// not, A first; a slider never moved sends nothing, as at start. (Each case runs in a process
// of its own, so no slider has moved before this one.)
TEST_F(SliderCommandsTest, AReturnSendsOnlyWhatWasMoved) {
  ASSERT_NO_FATAL_FAILURE(connectCommandLink());
  const Bytes a = {0xE7, 0x16, 0x01};  // 150
  const Bytes f = {0xE8, 0x0D, 0x00};  // 13
  sendMovedSliderPositions();
  EXPECT_EQ(pty.drainMaster(kQuiet), Bytes{}) << "a slider nobody moved was sent";

  onSliderA(150, nullptr);
  EXPECT_EQ(pty.readAtMaster(a.size(), kArrival), a);
  sendMovedSliderPositions();
  EXPECT_EQ(pty.drainMaster(kQuiet), a);

  onSliderF(13, nullptr);
  EXPECT_EQ(pty.readAtMaster(f.size(), kArrival), f);
  sendMovedSliderPositions();
  Bytes both = a;
  both.insert(both.end(), f.begin(), f.end());
  EXPECT_EQ(pty.drainMaster(kQuiet), both);
}

TEST_F(SliderCommandsTest, MovesStillPauseWhenTheFarEndIsGone) {
  ASSERT_NO_FATAL_FAILURE(connectCommandLink());
  pty.closeMaster();
  StdoutCapture capture;
  for (const MoveCase& move : kMoves) {
    SCOPED_TRACE(move.position);
    moveAndCheckPause(move);
    EXPECT_EQ(commandLink.lastBytesWritten(), 0u);
    EXPECT_NE(commandLink.lastErrors(), 0u);
  }
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(capture.written(), "");
}

TEST_F(SliderCommandsTest, MovesWithoutALinkPauseAndSendNothing) {
  ASSERT_FALSE(commandLink.isConnected());
  // stdin on a pty: a link that mistook fd 0 for its device would write there.
  StdinReplacement stdinOnPty(pty.slave());
  StdoutCapture capture;
  for (const MoveCase& move : kMoves) {
    SCOPED_TRACE(move.position);
    moveAndCheckPause(move);
    EXPECT_EQ(commandLink.lastBytesWritten(), 0u);
  }
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(capture.written(), "");
  EXPECT_EQ(pty.drainMaster(kQuiet), Bytes{});
}

}  // namespace
