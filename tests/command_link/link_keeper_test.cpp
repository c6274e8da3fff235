// The keeper that brings a link's device back, on real pseudo-terminals: the port is a link in a
// scratch folder that points at one (support::DeviceName), as /dev/ttyS18 points at a USB board's
// node; closing the master is the device unplugged, a new pair linked there the device plugged
// back. The keeper is given the time, so each retry and the settle pause are looked at exactly when
// they fall due.
#include "link_keeper.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "channel_frame.h"
#include "console_output.h"
#include "deadline.h"
#include "descriptors.h"
#include "fatal_signals.h"
#include "held_line.h"
#include "line_settings_posix.h"
#include "link_test_timing.h"
#include "pty_pair.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::PtyPair;
using support::StderrCapture;
using support::StdoutCapture;
using Time = LinkKeeper::Clock::time_point;

constexpr int kPort = 19;
constexpr auto kSettle = std::chrono::milliseconds(kSettleMilliseconds);
constexpr auto kRetry = LinkKeeper::kRetryEvery;
constexpr const char* kLostLine = "[!] COM-port 19 lost; opening it again every second\n";
constexpr const char* kBackLine = "[i] COM-port 19 back\n";
// Why a return was refused: the step, then what follows the port's path.
struct Refusal {
  const char* step;
  const char* reason;
};
constexpr Refusal kHeld{"open", ": Device or resource busy (another program holds the port)"};
constexpr Refusal kNoTerminal{"set up", " as a serial line: Inappropriate ioctl for device"};
// A look never waits for the device: far below a retry or the settle pause.
constexpr auto kLookBound = 500ms;

class LinkKeeperTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(port.path().empty());
    ASSERT_TRUE(device->isOpen());
    ASSERT_TRUE(port.pointAt(device->slavePath()));
    ASSERT_EQ(link.openQuietly(port.path().c_str(), kBaudRate), OpenFailure::None);
  }

  // One look at `at`, which must not wait; what it printed on stdout is kept for the test's end.
  LinkChange look(Time at) {
    LinkChange change = LinkChange::None;
    std::chrono::milliseconds took{};
    {
      StdoutCapture capture;
      const auto start = support::Clock::now();
      change = keeper.keepAlive(at);
      took = support::millisecondsSince(start);
      drainConsole();
      printedOnStdout += capture.written();
    }
    EXPECT_LT(took, kLookBound) << "a look waited";
    return change;
  }

  // The line that says why a device that is there again was refused.
  std::string refusal(const Refusal& why) const {
    return std::string("[!] COM-port 19 is there but refused: cannot ") + why.step + " " +
           port.path() + why.reason + "\n";
  }

  // The device unplugged: its node goes with it.
  void unplug() {
    device->closeMaster();
    port.remove();
  }

  // Another device at the port's name, not yet looked at by the keeper.
  void plugBack() {
    device = std::make_unique<PtyPair>();
    ASSERT_TRUE(device->isOpen());
    ASSERT_TRUE(port.pointAt(device->slavePath()));
  }

  // Connected, and the new terminal exclusive (where the flag can be read: not under qemu).
  bool holdsNewDevice() const {
    return link.isConnected() && support::exclusiveFlag(device->slave()).value_or(1) == 1;
  }

  void expectSendsArrive() {
    const ChannelFrame frame = channelFrame(kCommandF, 90);
    EXPECT_TRUE(link.writeBytes(frame.data(), static_cast<int>(frame.size())));
    EXPECT_EQ(device->readAtMaster(frame.size(), kArrival), Bytes(frame.begin(), frame.end()));
  }

  support::DeviceName port;
  std::unique_ptr<PtyPair> device = std::make_unique<PtyPair>();
  SerialLink link{0};
  LinkKeeper keeper{link, kPort, port.path(), kBaudRate, kSettle};
  const Time t0 = LinkKeeper::Clock::now();
  std::string printedOnStdout;
};

TEST_F(LinkKeeperTest, AnUnpluggedDeviceIsSaidLostOnceAndBackOnceSettledOnItsReturn) {
  StderrCapture stderrCapture;
  EXPECT_EQ(look(t0), LinkChange::None);
  EXPECT_TRUE(keeper.isUp());

  // The hang-up is seen by the look itself, no write needed; the port is let go at once.
  unplug();
  EXPECT_EQ(look(t0 + 30ms), LinkChange::Lost);
  EXPECT_FALSE(keeper.isUp());
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  for (const auto at : {t0 + 60ms, t0 + 1100ms, t0 + 2200ms}) {
    EXPECT_EQ(look(at), LinkChange::None);  // tried, and nothing there
  }

  // Back, but busy: another program holds it, and the due tries fail until it lets go.
  ASSERT_NO_FATAL_FAILURE(plugBack());
  int holder = support::openForTest(device->slavePath());
  ASSERT_TRUE(support::lockExclusively(holder));
  EXPECT_EQ(look(t0 + 2200ms + kRetry), LinkChange::None);
  EXPECT_FALSE(link.isConnected());
  support::closeDescriptor(holder);

  // No try before one is due; then the port opens as at start: exclusive, raw, 9600 8N1.
  const Time lastTry = t0 + 2200ms + kRetry;
  EXPECT_EQ(look(lastTry + kRetry - 1ms), LinkChange::None);
  EXPECT_FALSE(link.isConnected());
  const Time opened = lastTry + kRetry;
  EXPECT_EQ(look(opened), LinkChange::None);
  ASSERT_TRUE(holdsNewDevice());
  const termios settings = device->slaveSettings();
  EXPECT_TRUE(isLineRaw(settings));
  EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B9600));

  // Not back until the settle pause has passed in the caller's time.
  EXPECT_EQ(look(opened + kSettle - 1ms), LinkChange::None);
  EXPECT_FALSE(keeper.isUp());
  EXPECT_EQ(look(opened + kSettle), LinkChange::Back);
  EXPECT_TRUE(keeper.isUp());
  EXPECT_EQ(look(opened + kSettle + 30ms), LinkChange::None);
  expectSendsArrive();

  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(stderrCapture.written(), std::string(kLostLine) + refusal(kHeld) + kBackLine);
  EXPECT_EQ(printedOnStdout, "") << "the open's failures printed their words on stdout";
  EXPECT_EQ(device->drainMaster(kQuiet), Bytes{});
}

TEST_F(LinkKeeperTest, AWriteThatFindsTheDeviceGoneLosesItAtTheNextLook) {
  StderrCapture stderrCapture;
  unplug();
  const ChannelFrame frame = channelFrame(kCommandA, 45);
  EXPECT_FALSE(link.writeBytes(frame.data(), static_cast<int>(frame.size())));
  EXPECT_TRUE(link.deviceGone());
  EXPECT_EQ(look(t0), LinkChange::Lost);
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(stderrCapture.written(), kLostLine);
}

TEST_F(LinkKeeperTest, ADeviceGoneAgainWhileSettlingIsTriedAgainAsDueWithoutANewLine) {
  StderrCapture stderrCapture;
  unplug();
  EXPECT_EQ(look(t0), LinkChange::Lost);
  ASSERT_NO_FATAL_FAILURE(plugBack());
  EXPECT_EQ(look(t0 + 10ms), LinkChange::None);
  ASSERT_TRUE(holdsNewDevice());

  // It goes within its settle pause, and comes back at once: the next try waits its second.
  const Time opened = t0 + 10ms;
  unplug();
  EXPECT_EQ(look(opened + 500ms), LinkChange::None);
  EXPECT_FALSE(link.isConnected());
  ASSERT_NO_FATAL_FAILURE(plugBack());
  EXPECT_EQ(look(opened + 600ms), LinkChange::None);
  EXPECT_FALSE(link.isConnected()) << "tried again before the second was over";
  const Time reopened = opened + kRetry;
  EXPECT_EQ(look(reopened), LinkChange::None);
  ASSERT_TRUE(holdsNewDevice());
  EXPECT_EQ(look(reopened + kSettle), LinkChange::Back);
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(stderrCapture.written(), std::string(kLostLine) + kBackLine);
}

// Whatever stands at the port's name while the device is away is tried as due; each reason is
// said once, a new one once more, and a missing device in between makes the next refusal news.
TEST_F(LinkKeeperTest, ARefusedReturnSaysWhyOnceAndAgainOnlyWhenTheReasonChanges) {
  StderrCapture stderrCapture;
  unplug();
  EXPECT_EQ(look(t0), LinkChange::Lost);
  ASSERT_NO_FATAL_FAILURE(plugBack());
  int holder = support::openForTest(device->slavePath());
  if (::ioctl(holder, TIOCEXCL) != 0 || !support::exclusiveFlag(device->slave())) {
    support::closeDescriptor(holder);
    GTEST_SKIP() << "this system keeps no exclusive mode on a terminal (an emulator)";
  }
  Time at = t0;
  const auto tryAgain = [&] {
    at += kRetry;
    EXPECT_EQ(look(at), LinkChange::None);
  };
  tryAgain();
  tryAgain();
  ASSERT_TRUE(port.pointAt("/dev/null"));
  tryAgain();
  tryAgain();
  ASSERT_TRUE(port.pointAt(device->slavePath()));
  tryAgain();
  port.remove();
  tryAgain();
  ASSERT_TRUE(port.pointAt(device->slavePath()));
  tryAgain();
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(support::exclusiveFlag(device->slave()).value_or(1), 1) << "the holder's mode changed";

  support::closeDescriptor(holder);
  ::ioctl(device->slave(), TIOCNXCL);
  tryAgain();
  ASSERT_TRUE(holdsNewDevice());
  EXPECT_EQ(look(at + kSettle), LinkChange::Back);
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(stderrCapture.written(), std::string(kLostLine) + refusal(kHeld) +
                                         refusal(kNoTerminal) + refusal(kHeld) + refusal(kHeld) +
                                         kBackLine);
}

// A device that stops reading (the line held) is there all the same: its writes time out, as
// before, and nothing is reopened.
TEST_F(LinkKeeperTest, ADeviceThatStopsReadingIsNotLost) {
  StderrCapture stderrCapture;
  ASSERT_GT(support::fillLine(*device), 0u);
  const ChannelFrame frame = channelFrame(kCommandA, 45);
  EXPECT_FALSE(link.writeBytes(frame.data(), static_cast<int>(frame.size())));
  EXPECT_FALSE(link.deviceGone());
  EXPECT_EQ(look(t0), LinkChange::None);
  EXPECT_TRUE(keeper.isUp());
  EXPECT_TRUE(link.isConnected());
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(stderrCapture.written(), "");
}

}  // namespace
