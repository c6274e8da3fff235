// The POSIX serial link against real pseudo-terminals: the slave stands in
// for the serial port, the master for the device on the far end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel_frame.h"
#include "child_process.h"
#include "console_output.h"
#include "deadline.h"
#include "descriptors.h"
#include "fatal_signals.h"
#include "held_line.h"
#include "link_test_timing.h"
#include "pty_pair.h"
#include "serial_link.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::Clock;
using support::descriptorIsOpen;
using support::exclusiveFlag;
using support::kSettlePause;
using support::lockExclusively;
using support::lowestFreeDescriptor;
using support::millisecondsSince;
using support::openForTest;
using support::PtyPair;
using support::ScratchFile;
using support::StderrCapture;
using support::StdinReplacement;
using support::StdoutCapture;

// Far below the settle pause: a failed connect must not wait for the device.
constexpr auto kNoPause = 1000ms;
constexpr const char* kMissingPort = "/dev/servo-cam-no-such-port";

Bytes asBytes(const ChannelFrame& frame) { return Bytes(frame.begin(), frame.end()); }

// A line as a terminal starts, cooked every way a pty keeps, at settings the
// link must change, with hardware flow control on and modem control that
// differs from a pty's default, so that each shows in what is read back.
termios unusualSettings(termios settings) {
  ::cfsetispeed(&settings, B115200);
  ::cfsetospeed(&settings, B115200);
  settings.c_cflag &= ~(CSIZE | CLOCAL);
  settings.c_cflag |= CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL | CREAD;
  settings.c_iflag |= BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
  settings.c_oflag |= OPOST | ONLCR | OCRNL;
  settings.c_lflag |= ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL | ICANON | ISIG | IEXTEN;
  settings.c_cc[VMIN] = 7;
  settings.c_cc[VTIME] = 3;
  return settings;
}

// --- A link that never connected ---------------------------------------

// A pty slave on fd 0 shows any byte that a closed link would send to stdin.
class ClosedLinkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stdinPty.isOpen()); }

  PtyPair stdinPty;
  StdinReplacement stdinOnPty{stdinPty.slave()};
};

TEST_F(ClosedLinkTest, WritesFailWithoutReachingStdin) {
  SerialLink link;
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  EXPECT_FALSE(link.isConnected());

  const ChannelFrame frame = channelFrame(kCommandA, 90);
  StdoutCapture capture;
  EXPECT_EQ(link.send(frame.data(), static_cast<int>(frame.size())), 0);
  EXPECT_FALSE(link.writeBytes(frame.data(), static_cast<int>(frame.size())));
  EXPECT_EQ(link.lastBytesWritten(), 0u);
  EXPECT_EQ(link.lastErrors(), static_cast<std::uint32_t>(EBADF));
  EXPECT_EQ(capture.written(), "");
  EXPECT_EQ(stdinPty.drainMaster(kQuiet), Bytes{});
}

TEST_F(ClosedLinkTest, DisconnectAndDestructionLeaveStdinOpen) {
  {
    SerialLink link;
    link.disconnect();
    link.disconnect();
  }
  EXPECT_TRUE(descriptorIsOpen(STDIN_FILENO));
}

// --- Failed connects -----------------------------------------------------

// What a failure case needs around it; kept alive for the whole case.
struct FailureScene {
  PtyPair pty;
  ScratchFile file;
  int holder = -1;
  std::string cannotMake;  // why this system cannot make the case; empty when it can
  ~FailureScene() {
    if (holder >= 0) {
      ::close(holder);
    }
  }
};

struct FailureCase {
  const char* name;
  std::function<std::string(FailureScene&)> target;
  int baudRate;
  const char* message;
  OpenFailure failure;
  // The line on stderr, with "PATH" for the target's path.
  const char* reason;
  bool asOrdinaryUser = false;
};

std::string missingPort(FailureScene&) { return kMissingPort; }
std::string directory(FailureScene&) { return "/tmp"; }
std::string devNull(FailureScene&) { return "/dev/null"; }
std::string regularFile(FailureScene& scene) { return scene.file.path(); }
std::string freePty(FailureScene& scene) { return scene.pty.slavePath(); }

// Another process's opener holds the lock: the same as one in this process,
// since flock belongs to the open file description.
std::string lockedPty(FailureScene& scene) {
  scene.holder = openForTest(scene.pty.slavePath());
  EXPECT_TRUE(lockExclusively(scene.holder));
  return scene.pty.slavePath();
}

// Another program made the terminal exclusive and took no lock: as root the
// open itself succeeds, and the port is held all the same.
std::string exclusivePty(FailureScene& scene) {
  scene.holder = openForTest(scene.pty.slavePath());
  if (::ioctl(scene.holder, TIOCEXCL) != 0 || !exclusiveFlag(scene.pty.slave())) {
    scene.cannotMake = "this system keeps no exclusive mode on a terminal (an emulator)";
  }
  return scene.pty.slavePath();
}

// A port only its owner may open, as /dev/ttyS* is for anyone outside dialout.
std::string ownersOnlyPty(FailureScene& scene) {
  EXPECT_EQ(::fchown(scene.pty.slave(), 0, 0), 0);
  EXPECT_EQ(::fchmod(scene.pty.slave(), 0600), 0);
  return scene.pty.slavePath();
}

// While alive, this process opens files as an ordinary user (root stays its
// saved identity, so it can come back).
class OrdinaryUserForAWhile {
 public:
  explicit OrdinaryUserForAWhile(bool become)
      : became(become && ::setegid(support::kOrdinaryUser) == 0 &&
               ::seteuid(support::kOrdinaryUser) == 0) {}
  OrdinaryUserForAWhile(const OrdinaryUserForAWhile&) = delete;
  OrdinaryUserForAWhile& operator=(const OrdinaryUserForAWhile&) = delete;
  ~OrdinaryUserForAWhile() {
    if (became) {
      (void)!::seteuid(0);
      (void)!::setegid(0);
    }
  }
  const bool became;
};

std::string withPath(std::string text, const std::string& path) {
  const std::string placeholder = "PATH";
  if (const auto at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), path);
  }
  return text;
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConnectFailureTest : public testing::TestWithParam<FailureCase> {
 protected:
  void SetUp() override {
    if (GetParam().asOrdinaryUser && ::geteuid() != 0) {
      GTEST_SKIP() << "opening as an ordinary user needs root to become one";
    }
    ASSERT_TRUE(scene.pty.isOpen());
    path = GetParam().target(scene);
    if (!scene.cannotMake.empty()) {
      GTEST_SKIP() << scene.cannotMake;
    }
  }

  FailureScene scene;
  std::string path;
};

TEST_P(ConnectFailureTest, PrintsItsReasonAndHoldsNothing) {
  const FailureCase& c = GetParam();
  const termios ptyBefore = scene.pty.slaveSettings();
  const std::optional<int> flagBefore = exclusiveFlag(scene.pty.slave());
  SerialLink link;
  StdoutCapture capture;
  StderrCapture errors;
  const int freeBefore = lowestFreeDescriptor();
  const Clock::time_point start = Clock::now();
  {
    const OrdinaryUserForAWhile user(c.asOrdinaryUser);
    ASSERT_EQ(user.became, c.asOrdinaryUser);
    link.connectPath(path.c_str(), c.baudRate);
  }
  const auto elapsed = millisecondsSince(start);
  ASSERT_TRUE(drainConsole());

  EXPECT_EQ(capture.written(), c.message);
  EXPECT_EQ(errors.written(), "[!] " + withPath(c.reason, path) + "\n");
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  EXPECT_LT(elapsed, kNoPause);
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
  const termios ptyAfter = scene.pty.slaveSettings();
  EXPECT_EQ(std::memcmp(&ptyBefore, &ptyAfter, sizeof ptyBefore), 0) << "settings changed";
  EXPECT_EQ(exclusiveFlag(scene.pty.slave()), flagBefore) << "the holder's exclusive mode changed";
}

// The same failures through the quiet open that brings a device back: named, with the
// system's error kept for the caller, not printed.
TEST_P(ConnectFailureTest, OpenQuietlyNamesItWithoutAWordAndHoldsNothing) {
  const FailureCase& c = GetParam();
  SerialLink link;
  StdoutCapture capture;
  StderrCapture errors;
  const int freeBefore = lowestFreeDescriptor();
  {
    const OrdinaryUserForAWhile user(c.asOrdinaryUser);
    ASSERT_EQ(user.became, c.asOrdinaryUser);
    EXPECT_EQ(link.openQuietly(path.c_str(), c.baudRate), c.failure);
  }
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(capture.written(), "");
  EXPECT_EQ(errors.written(), "");
  EXPECT_EQ(openFailureText(path.c_str(), c.failure, link.lastOpenError()),
            withPath(c.reason, path));
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
}

constexpr const char* kHeld =
    "cannot open PATH: Device or resource busy (another program holds the port)";

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailureTest,
    testing::Values(
        FailureCase{"MissingDevice", missingPort, kBaudRate,
                    "ERROR: Handle was not attached. Reason: /dev/servo-cam-no-such-port not "
                    "available.\n",
                    OpenFailure::DeviceMissing, "cannot open PATH: No such file or directory"},
        FailureCase{"Directory", directory, kBaudRate, "ERROR!!!", OpenFailure::OpenRefused,
                    "cannot open PATH: Is a directory"},
        FailureCase{"DevNull", devNull, kBaudRate, "failed to get current serial parameters!",
                    OpenFailure::SettingsUnreadable,
                    "cannot set up PATH as a serial line: Inappropriate ioctl for device"},
        FailureCase{"RegularFile", regularFile, kBaudRate,
                    "failed to get current serial parameters!", OpenFailure::SettingsUnreadable,
                    "cannot set up PATH as a serial line: Inappropriate ioctl for device"},
        FailureCase{"UnknownBaudRate", freePty, 12345,
                    "ALERT: Could not set Serial Port parameters", OpenFailure::SettingsRejected,
                    "cannot set up PATH as a serial line: Invalid argument"},
        // B0 would hang the line up; it is no rate to run at.
        FailureCase{"ZeroBaudRate", freePty, 0, "ALERT: Could not set Serial Port parameters",
                    OpenFailure::SettingsRejected,
                    "cannot set up PATH as a serial line: Invalid argument"},
        FailureCase{"PortLockedElsewhere", lockedPty, kBaudRate, "ERROR!!!",
                    OpenFailure::OpenRefused, kHeld},
        FailureCase{"PortExclusiveElsewhere", exclusivePty, kBaudRate, "ERROR!!!",
                    OpenFailure::OpenRefused, kHeld},
        FailureCase{"NoPermission", ownersOnlyPty, kBaudRate, "ERROR!!!", OpenFailure::OpenRefused,
                    "cannot open PATH: Permission denied (serial ports belong to the group "
                    "dialout: sudo usermod -aG dialout $USER, then log in again)",
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// --- One link connected for the whole suite (each connect pauses 2 s) ---

class ConnectedLinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pty = std::make_unique<PtyPair>();
    if (!pty->isOpen()) {
      return;
    }
    pty->setSlaveSettings(unusualSettings(pty->slaveSettings()));
    settingsBefore = pty->slaveSettings();
    link = std::make_unique<SerialLink>();
    StdoutCapture capture;
    const Clock::time_point start = Clock::now();
    link->connectPath(pty->slavePath().c_str(), kBaudRate);
    connectTime = millisecondsSince(start);
    drainConsole();
    connectOutput = capture.written();
  }

  static void TearDownTestSuite() {
    link.reset();
    pty.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(pty->isOpen());
    ASSERT_TRUE(link->isConnected()) << connectOutput;
  }

  void TearDown() override { pty->drainMaster(kQuiet); }

  static inline std::unique_ptr<PtyPair> pty;
  static inline std::unique_ptr<SerialLink> link;
  static inline termios settingsBefore{};
  static inline std::chrono::milliseconds connectTime{};
  static inline std::string connectOutput;
};

TEST_F(ConnectedLinkTest, ConnectsSilentlyAfterTheSettlePause) {
  EXPECT_EQ(connectOutput, "");
  EXPECT_GE(connectTime, kSettlePause);
  EXPECT_GE(link->deviceHandle(), 0);
}

struct TerminalFlag {
  const char* name;
  tcflag_t termios::*field;
  tcflag_t flag;
};

// Everything that would echo, edit, translate or stop the line. (A pty keeps
// no parity and 7 data bits: Linux makes its slave CS8 without PARENB.)
const TerminalFlag kCookingFlags[] = {
    {"ECHO", &termios::c_lflag, ECHO},       {"ECHOE", &termios::c_lflag, ECHOE},
    {"ECHOK", &termios::c_lflag, ECHOK},     {"ECHONL", &termios::c_lflag, ECHONL},
    {"ECHOCTL", &termios::c_lflag, ECHOCTL}, {"ICANON", &termios::c_lflag, ICANON},
    {"ISIG", &termios::c_lflag, ISIG},       {"IEXTEN", &termios::c_lflag, IEXTEN},
    {"BRKINT", &termios::c_iflag, BRKINT},   {"PARMRK", &termios::c_iflag, PARMRK},
    {"ISTRIP", &termios::c_iflag, ISTRIP},   {"INLCR", &termios::c_iflag, INLCR},
    {"IGNCR", &termios::c_iflag, IGNCR},     {"ICRNL", &termios::c_iflag, ICRNL},
    {"IXON", &termios::c_iflag, IXON},       {"IXOFF", &termios::c_iflag, IXOFF},
    {"IXANY", &termios::c_iflag, IXANY},     {"OPOST", &termios::c_oflag, OPOST},
    {"CSTOPB", &termios::c_cflag, CSTOPB},
};

// Hardware flow control and modem control, which the link leaves as read.
const TerminalFlag kKeptFlags[] = {
    {"CRTSCTS", &termios::c_cflag, CRTSCTS},
    {"HUPCL", &termios::c_cflag, HUPCL},
    {"CLOCAL", &termios::c_cflag, CLOCAL},
    {"CREAD", &termios::c_cflag, CREAD},
};

TEST_F(ConnectedLinkTest, LineRunsRawAt9600EightNoneOne) {
  const termios actual = pty->slaveSettings();
  EXPECT_EQ(::cfgetispeed(&actual), static_cast<speed_t>(B9600));
  EXPECT_EQ(::cfgetospeed(&actual), static_cast<speed_t>(B9600));
  EXPECT_EQ(actual.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  for (const TerminalFlag& cooking : kCookingFlags) {
    ASSERT_NE(settingsBefore.*cooking.field & cooking.flag, 0u) << cooking.name << " was off";
    EXPECT_EQ(actual.*cooking.field & cooking.flag, 0u) << cooking.name << " is still on";
  }
  for (const TerminalFlag& kept : kKeptFlags) {
    EXPECT_EQ(actual.*kept.field & kept.flag, settingsBefore.*kept.field & kept.flag)
        << kept.name << " changed";
  }
  EXPECT_NE(actual.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(actual.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(actual.c_cc[VMIN], 7);
  EXPECT_EQ(actual.c_cc[VTIME], 3);
}

// A send that may block: it runs aside, and a send still blocked after
// `limit` is let go with XON so that the test can end.
bool sendsWithin(SerialLink& link, PtyPair& farEnd, const Bytes& block,
                 std::chrono::milliseconds limit) {
  std::atomic<bool> done{false};
  std::thread sender([&] {
    link.send(block.data(), static_cast<int>(block.size()));
    done = true;
  });
  const bool inTime = support::waitUntil([&] { return done.load(); }, limit, 1ms);
  const unsigned char xon = 0x11;
  while (!done) {
    EXPECT_EQ(::write(farEnd.master(), &xon, 1), 1);
    std::this_thread::sleep_for(10ms);
  }
  sender.join();
  return inTime;
}

Bytes everyByteValue() {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<unsigned char>(i);
  }
  return all;
}

TEST_F(ConnectedLinkTest, FarEndThatTalksGetsNothingBackAndCannotStopTheLine) {
  const std::string banner = "StandardFirmata 2.5\r\nready\n\r";
  const Bytes talk[] = {Bytes(banner.begin(), banner.end()), everyByteValue(), {0x13}};
  for (const Bytes& said : talk) {
    ASSERT_TRUE(support::writeAll(pty->master(), said.data(), said.size()));
    EXPECT_EQ(pty->drainMaster(4 * kQuiet), Bytes{}) << "the line echoed what it received";
  }

  // After an XOFF (0x13) the frames leave all the same, whole and at once.
  for (const ChannelFrame& frame : {channelFrame(kCommandA, 19), channelFrame(kCommandF, 180)}) {
    const Bytes sent = asBytes(frame);
    EXPECT_TRUE(sendsWithin(*link, *pty, sent, kArrival)) << "the send waited for an XON";
    EXPECT_EQ(pty->readAtMaster(sent.size(), kArrival), sent);
  }
  EXPECT_EQ(pty->drainMaster(kQuiet), Bytes{});
}

TEST_F(ConnectedLinkTest, BlocksArriveExactlyAsSent) {
  // The slave was left with ONLCR and OCRNL on: only raw output keeps 0x0A and
  // 0x0D as they are.
  const Bytes blocks[] = {
      {0x0A},
      {0x0D},
      {0x0A, 0x0D, 0x00, 0xFF, 0x0D, 0x0A},
      asBytes(channelFrame(kCommandA, 10)),
      asBytes(channelFrame(kCommandF, 13)),
      asBytes(channelFrame(kCommandA, 150)),
  };
  for (const Bytes& block : blocks) {
    SCOPED_TRACE(testing::PrintToString(block));
    StdoutCapture capture;
    EXPECT_EQ(link->send(block.data(), static_cast<int>(block.size())),
              static_cast<int>(block.size()));
    EXPECT_EQ(link->lastBytesWritten(), block.size());
    EXPECT_EQ(capture.written(), "");
    EXPECT_EQ(pty->readAtMaster(block.size(), kArrival), block);
    EXPECT_EQ(pty->drainMaster(kQuiet), Bytes{});
  }
}

TEST_F(ConnectedLinkTest, EmptyBlockSendsNothing) {
  const unsigned char none[1] = {};
  EXPECT_TRUE(link->writeBytes(none, 0));
  EXPECT_EQ(link->send(none, 0), 0);
  EXPECT_EQ(pty->drainMaster(kQuiet), Bytes{});
}

TEST_F(ConnectedLinkTest, HeldPortIsExclusive) {
  const std::optional<int> flag = exclusiveFlag(pty->slave());
  if (flag) {
    EXPECT_EQ(*flag, 1) << "TIOCEXCL not set";
  }
  const int opener = openForTest(pty->slavePath());
  if (opener < 0 && ::geteuid() != 0) {
    // Only root may open a terminal in exclusive mode: anyone else is refused at the open.
    EXPECT_EQ(errno, EBUSY) << std::strerror(errno);
    return;
  }
  ASSERT_GE(opener, 0) << std::strerror(errno);
  EXPECT_FALSE(lockExclusively(opener)) << "another process could take the port";
  ::close(opener);
}

TEST_F(ConnectedLinkTest, SecondLinkCannotTakeTheHeldPort) {
  SerialLink second;
  StdoutCapture capture;
  StderrCapture errors;
  const Clock::time_point start = Clock::now();
  second.connectPath(pty->slavePath().c_str(), kBaudRate);
  const auto elapsed = millisecondsSince(start);
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(capture.written(), "ERROR!!!");
  EXPECT_NE(errors.written().find("Device or resource busy"), std::string::npos)
      << errors.written();
  EXPECT_FALSE(second.isConnected());
  EXPECT_EQ(second.deviceHandle(), kNoSerialHandle);
  EXPECT_LT(elapsed, kNoPause);

  // The failed attempt took nothing away from the holder.
  if (const std::optional<int> flag = exclusiveFlag(pty->slave())) {
    EXPECT_EQ(*flag, 1);
  }
  const Bytes frame = asBytes(channelFrame(kCommandF, 90));
  EXPECT_EQ(link->send(frame.data(), static_cast<int>(frame.size())), 3);
  EXPECT_EQ(pty->readAtMaster(frame.size(), kArrival), frame);
}

// SIGALRM without SA_RESTART: a blocked write comes back early, with part of
// the block or with EINTR.
volatile sig_atomic_t interruptions = 0;
extern "C" void countInterruption(int) { interruptions = interruptions + 1; }

class InterruptingTimer {
 public:
  explicit InterruptingTimer(suseconds_t periodMicroseconds) {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous_);
    const itimerval timer{{0, periodMicroseconds}, {0, periodMicroseconds}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }
  InterruptingTimer(const InterruptingTimer&) = delete;
  InterruptingTimer& operator=(const InterruptingTimer&) = delete;
  ~InterruptingTimer() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
};

// Keeps SIGALRM off the calling thread while alive, so that a thread started
// meanwhile never sees it.
class BlockedAlarm {
 public:
  BlockedAlarm() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_BLOCK, &alarm, &previous_);
  }
  BlockedAlarm(const BlockedAlarm&) = delete;
  BlockedAlarm& operator=(const BlockedAlarm&) = delete;
  ~BlockedAlarm() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

constexpr std::size_t kBlockSize = 1 << 20;
constexpr std::size_t kSlowReadSize = 4096;

TEST_F(ConnectedLinkTest, LargeBlockSurvivesInterruptedAndPartialWrites) {
  Bytes block(kBlockSize);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<unsigned char>(i * 7 + i / 256);
  }

  // A slow reader keeps the pty full, so the writer blocks again and again.
  Bytes received;
  std::optional<std::thread> reader;
  {
    BlockedAlarm alarmOff;
    reader.emplace([&received] {
      while (received.size() < kBlockSize) {
        const Bytes part =
            pty->readAtMaster(std::min(kSlowReadSize, kBlockSize - received.size()), kArrival);
        if (part.empty()) {
          return;
        }
        received.insert(received.end(), part.begin(), part.end());
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  interruptions = 0;
  bool whole = false;
  {
    InterruptingTimer timer(1000);
    whole = link->writeBytes(block.data(), static_cast<int>(block.size()));
  }
  reader->join();

  ASSERT_GT(interruptions, 0) << "the write was never interrupted";
  EXPECT_TRUE(whole) << "errno " << link->lastErrors();
  EXPECT_EQ(link->lastBytesWritten(), kBlockSize);
  EXPECT_TRUE(received == block) << "received " << received.size() << " bytes";
}

// --- Links that each need their own device ------------------------------

class LinkLifetimeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pty.isOpen()); }

  void connectToPty(SerialLink& link) {
    link.connectPath(pty.slavePath().c_str(), kBaudRate);
    ASSERT_TRUE(link.isConnected());
  }

  PtyPair pty;
};

TEST_F(LinkLifetimeTest, DisconnectClosesTheDeviceOnlyOnce) {
  std::optional<SerialLink> link;
  link.emplace(kShortSettleMilliseconds);
  ASSERT_NO_FATAL_FAILURE(connectToPty(*link));
  const int used = static_cast<int>(link->deviceHandle());

  link->disconnect();
  EXPECT_FALSE(link->isConnected());
  EXPECT_EQ(link->deviceHandle(), kNoSerialHandle);
  EXPECT_FALSE(descriptorIsOpen(used));
  if (const std::optional<int> flag = exclusiveFlag(pty.slave())) {
    EXPECT_EQ(*flag, 0) << "the terminal stays exclusive after the link let go";
  }

  // The next descriptor gets the same number; a second close would hit it.
  const int recycled = openForTest("/dev/null");
  ASSERT_EQ(recycled, used);
  link->disconnect();
  link.reset();
  EXPECT_TRUE(descriptorIsOpen(recycled));
  ::close(recycled);
}

TEST_F(LinkLifetimeTest, ConnectingAgainLetsGoOfTheHeldDeviceFirst) {
  SerialLink link(kShortSettleMilliseconds);
  ASSERT_NO_FATAL_FAILURE(connectToPty(link));

  // Onto the same port: only possible once the first lock is gone.
  StdoutCapture again;
  const int freeWhileHeld = lowestFreeDescriptor();
  link.connectPath(pty.slavePath().c_str(), kBaudRate);
  ASSERT_TRUE(drainConsole());
  EXPECT_EQ(again.written(), "");
  EXPECT_TRUE(link.isConnected());
  EXPECT_EQ(lowestFreeDescriptor(), freeWhileHeld) << "the first descriptor leaked";

  // Onto a port that fails: the held one is closed all the same.
  const int used = static_cast<int>(link.deviceHandle());
  StdoutCapture missing;
  link.connectPath(kMissingPort, kBaudRate);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  EXPECT_FALSE(descriptorIsOpen(used));
  const int opener = openForTest(pty.slavePath());
  EXPECT_TRUE(lockExclusively(opener));
  ::close(opener);
}

TEST_F(LinkLifetimeTest, WritesToAFarEndThatIsGoneFailEachTime) {
  SerialLink link(kShortSettleMilliseconds);
  ASSERT_NO_FATAL_FAILURE(connectToPty(link));
  pty.closeMaster();

  const ChannelFrame frame = channelFrame(kCommandA, 45);
  const int length = static_cast<int>(frame.size());
  StdoutCapture capture;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_LT(link.send(frame.data(), length), length);
    EXPECT_LT(link.lastBytesWritten(), frame.size());
    EXPECT_NE(link.lastErrors(), 0u);
#ifdef __linux__
    EXPECT_EQ(link.lastErrors(), static_cast<std::uint32_t>(EIO));
#endif
    EXPECT_FALSE(link.writeBytes(frame.data(), length));
    EXPECT_TRUE(link.deviceGone());
  }
  EXPECT_EQ(capture.written(), "");
  link.disconnect();
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
}

// What tells the device gone, with a write and without one; and what does not.
struct GoneCase {
  const char* name;
  bool hangUp;     // the master closed, as a USB device unplugged
  bool fillFirst;  // the far end stops reading instead: the write times out
  bool write;      // a frame written before the look
  bool gone;
};

void PrintTo(const GoneCase& c, std::ostream* out) { *out << c.name; }

class DeviceGoneTest : public testing::TestWithParam<GoneCase> {};

TEST_P(DeviceGoneTest, IsSeenByAWriteOrALookAndClearedByTheNextConnect) {
  const GoneCase& c = GetParam();
  PtyPair pty;
  ASSERT_TRUE(pty.isOpen());
  SerialLink link(kShortSettleMilliseconds);
  link.connectPath(pty.slavePath().c_str(), kBaudRate);
  ASSERT_TRUE(link.isConnected());
  if (c.fillFirst) {
    ASSERT_GT(support::fillLine(pty), 0u);
  }
  if (c.hangUp) {
    pty.closeMaster();
  }
  if (c.write) {
    const ChannelFrame frame = channelFrame(kCommandA, 45);
    link.writeBytes(frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(link.deviceGone(), c.gone) << "after the write";
  }
  EXPECT_EQ(link.checkDeviceGone(), c.gone);
  EXPECT_EQ(link.deviceGone(), c.gone);

  PtyPair next;
  ASSERT_TRUE(next.isOpen());
  link.connectPath(next.slavePath().c_str(), kBaudRate);
  ASSERT_TRUE(link.isConnected());
  EXPECT_FALSE(link.deviceGone());
  EXPECT_FALSE(link.checkDeviceGone());
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceGoneTest,
                         testing::Values(GoneCase{"HangUpSeenByALook", true, false, false, true},
                                         GoneCase{"HangUpSeenByAWrite", true, false, true, true},
                                         GoneCase{"LiveDevice", false, false, true, false},
                                         GoneCase{"HeldLineIsNoLoss", false, true, true, false}),
                         [](const testing::TestParamInfo<GoneCase>& info) {
                           return info.param.name;
                         });

// --- A far end that never reads -----------------------------------------

// The bound a frame's write must keep: 300 ms plus its 3.1 ms on a 9600 baud line (stated here,
// so that a link that waited longer fails), and the margin a loaded machine may add to it.
constexpr auto kFrameWriteBound = 303ms;
constexpr auto kBoundMargin = 1500ms;

struct TimedWrite {
  bool wrote = false;
  std::chrono::milliseconds took{};
  std::string printed;
};

TimedWrite timedWrite(SerialLink& link, const Bytes& block) {
  StdoutCapture capture;
  const Clock::time_point start = Clock::now();
  TimedWrite result;
  result.wrote = link.writeBytes(block.data(), static_cast<int>(block.size()));
  result.took = millisecondsSince(start);
  drainConsole();
  result.printed = capture.written();
  return result;
}

using HeldLineTest = LinkLifetimeTest;

TEST_F(HeldLineTest, AFrameWriteFailsWithinTheBoundEachTimeAndLeavesNothingQueued) {
  SerialLink link;
  ASSERT_NO_FATAL_FAILURE(connectToPty(link));
  const std::size_t filled = support::fillLine(pty);
  ASSERT_GT(filled, 0u);

  const Bytes frame = asBytes(channelFrame(kCommandA, 150));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const TimedWrite write = timedWrite(link, frame);
    EXPECT_FALSE(write.wrote);
    EXPECT_GE(write.took, kFrameWriteBound) << "gave up before the bound";
    EXPECT_LT(write.took, kFrameWriteBound + kBoundMargin) << "held past the bound";
    std::printf("frame write on a held line failed after %lld ms\n",
                static_cast<long long>(write.took.count()));
    EXPECT_EQ(write.printed, "");
    EXPECT_EQ(link.lastBytesWritten(), 0u);
    EXPECT_EQ(link.lastErrors(), static_cast<std::uint32_t>(ETIMEDOUT));
  }

  // Once the far end reads again the filling comes out alone, and the next frame follows whole.
  const Bytes backlog = pty.drainMaster(kQuiet);
  EXPECT_EQ(backlog.size(), filled);
  EXPECT_EQ(backlog, Bytes(filled, support::kFillByte)) << "a frame that failed went out later";
  EXPECT_TRUE(link.writeBytes(frame.data(), static_cast<int>(frame.size())));
  EXPECT_EQ(pty.readAtMaster(frame.size(), kArrival), frame);
  EXPECT_EQ(pty.drainMaster(kQuiet), Bytes{});
}

// A block larger than a pty's buffer (some 15 KB here, under 70 KB on older kernels), at a speed
// whose line time keeps the bound a few seconds: the line takes the first part of it, then
// nothing more.
constexpr int kFastBaudRate = 230400;
constexpr std::size_t kOversizedBlock = 96 * 1024;
// 300 ms plus 10 bits a byte at that speed.
constexpr auto kOversizedBound =
    300ms + std::chrono::milliseconds(kOversizedBlock * 10 * 1000 / kFastBaudRate);

TEST_F(HeldLineTest, ATimedOutWriteDropsThePartOfItsBlockThatWasQueued) {
  SerialLink link;
  link.connectPath(pty.slavePath().c_str(), kFastBaudRate);
  ASSERT_TRUE(link.isConnected());
  Bytes block(kOversizedBlock);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<unsigned char>(i % 251);
  }

  const TimedWrite write = timedWrite(link, block);
  EXPECT_FALSE(write.wrote);
  EXPECT_LT(write.took, kOversizedBound + kBoundMargin) << "held past the bound";
  EXPECT_EQ(write.printed, "");
  EXPECT_EQ(link.lastErrors(), static_cast<std::uint32_t>(ETIMEDOUT));
  const std::uint32_t queued = link.lastBytesWritten();
  EXPECT_GT(queued, 0u) << "the line took nothing, so nothing was dropped";
  EXPECT_LT(queued, kOversizedBlock);

  // What the far end still gets is what had reached it before the time-out; the rest of what was
  // queued never comes.
  const Bytes received = pty.drainMaster(kQuiet);
  EXPECT_LT(received.size(), queued) << "the queued part of the block went out after the failure";
  EXPECT_TRUE(std::equal(received.begin(), received.end(), block.begin()));

  // Nothing of the failure is carried over: the next frame leaves whole.
  const Bytes frame = asBytes(channelFrame(kCommandF, 90));
  EXPECT_TRUE(link.writeBytes(frame.data(), static_cast<int>(frame.size())));
  EXPECT_EQ(pty.readAtMaster(frame.size(), kArrival), frame);
}

// --- Fatal signals while connected ---------------------------------------

constexpr auto kChildConnects = 5000ms;
constexpr auto kStillAlive = 200ms;

volatile sig_atomic_t signalsHandled = 0;
extern "C" void countSignal(int) { signalsHandled = signalsHandled + 1; }

// A child process that connects a link to path, tells over a pipe, and then
// waits for signals; ended by the test. keptSignal, if given, is set to
// keptAction before the fatal signals are taken over.
class ConnectedChild {
 public:
  ConnectedChild(const std::string& path, int keptSignal, void (*keptAction)(int) = SIG_IGN) {
    int ready[2];
    if (::pipe(ready) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (keptSignal != 0) {
        ::signal(keptSignal, keptAction);
      }
      releasePortsOnFatalSignals();  // as a program's main does
      SerialLink link(kShortSettleMilliseconds);
      link.connectPath(path.c_str(), kBaudRate);
      const char state = link.isConnected() ? 'c' : 'f';
      if (::write(ready[1], &state, 1) != 1) {
        ::_exit(1);  // the parent sees no state and fails the case
      }
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char state = 0;
    pollfd entry{ready[0], POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kChildConnects.count())) == 1 &&
        ::read(ready[0], &state, 1) == 1) {
      connected_ = state == 'c';
    }
    ::close(ready[0]);
  }
  ConnectedChild(const ConnectedChild&) = delete;
  ConnectedChild& operator=(const ConnectedChild&) = delete;
  ~ConnectedChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool connected() const { return connected_; }
  // Whether the signal could be sent; errno tells why not.
  bool signal(int signalNumber) { return ::kill(pid_, signalNumber) == 0; }

  // The wait status once it ended within timeout; none while it runs on.
  std::optional<int> endsWithin(support::Milliseconds timeout) {
    const std::optional<int> status = support::waitStatusWithin(pid_, timeout);
    reaped_ = status.has_value();
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool connected_ = false;
  bool reaped_ = false;
};

class FatalSignalTest : public testing::TestWithParam<support::FatalSignal> {};

TEST_P(FatalSignalTest, EndsTheProcessByItAndLeavesThePortFreeForOthers) {
  const int signalNumber = GetParam().number;
  if (support::handledAtLoad(signalNumber)) {
    GTEST_SKIP() << "this process handles " << GetParam().name << " itself (a sanitizer does)";
  }
  support::noCoreFiles();
  PtyPair pty;
  ASSERT_TRUE(pty.isOpen());
  // The slave belongs to whoever made it; an ordinary user may open it. Only root may hand it
  // over, and only root can become that user for the last check.
  if (::geteuid() == 0) {
    ASSERT_EQ(::fchown(pty.slave(), support::kOrdinaryUser, support::kOrdinaryUser), 0);
  }
  ConnectedChild child(pty.slavePath(), 0);
  ASSERT_TRUE(child.connected());
  if (const std::optional<int> flag = exclusiveFlag(pty.slave())) {
    ASSERT_EQ(*flag, 1);
  }

  if (!child.signal(signalNumber)) {
    // qemu-user keeps the highest real-time signals for itself.
    ASSERT_EQ(errno, EINVAL) << std::strerror(errno);
    GTEST_SKIP() << "this system cannot send " << GetParam().name << " (an emulator keeps it)";
  }
  const std::optional<int> status = child.endsWithin(kArrival);
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), signalNumber);

  if (const std::optional<int> flag = exclusiveFlag(pty.slave())) {
    EXPECT_EQ(*flag, 0) << "the terminal stays exclusive";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "opening as an ordinary user needs root to become one";
  }
  EXPECT_EQ(support::ordinaryUserOpenError(pty.slavePath()), 0) << "errno of the open";
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest, testing::ValuesIn(support::fatalSignals()),
                         [](const testing::TestParamInfo<support::FatalSignal>& info) {
                           return info.param.name;
                         });

struct KeptSignalCase {
  const char* name;
  int signalNumber;
  void (*action)(int);
};

void PrintTo(const KeptSignalCase& c, std::ostream* out) { *out << c.name; }

class KeptSignalTest : public testing::TestWithParam<KeptSignalCase> {};

TEST_P(KeptSignalTest, ThatTheProcessIgnoresOrHandlesKeepsItsAction) {
  PtyPair pty;
  ASSERT_TRUE(pty.isOpen());
  ConnectedChild child(pty.slavePath(), GetParam().signalNumber, GetParam().action);
  ASSERT_TRUE(child.connected());

  child.signal(GetParam().signalNumber);
  EXPECT_FALSE(child.endsWithin(kStillAlive).has_value()) << GetParam().name << " ended it";
  if (const std::optional<int> flag = exclusiveFlag(pty.slave())) {
    EXPECT_EQ(*flag, 1) << "the link let go of the port for a signal that did not end it";
  }
  child.signal(SIGTERM);
  const std::optional<int> status = child.endsWithin(kArrival);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Table, KeptSignalTest,
                         testing::Values(KeptSignalCase{"IgnoredSIGHUP", SIGHUP, SIG_IGN},
                                         KeptSignalCase{"IgnoredSIGPIPE", SIGPIPE, SIG_IGN},
                                         KeptSignalCase{"HandledSIGUSR1", SIGUSR1, countSignal},
                                         KeptSignalCase{"HandledSIGQUIT", SIGQUIT, countSignal}),
                         [](const testing::TestParamInfo<KeptSignalCase>& info) {
                           return info.param.name;
                         });

// --- Who sets the fatal-signal handling up --------------------------------

TEST(FatalSignalSetUpTest, ConnectingLeavesEverySignalsActionAsItWas) {
  const std::vector<support::FatalSignal> signals = support::fatalSignals();
  std::vector<struct sigaction> before(signals.size());
  for (std::size_t i = 0; i < signals.size(); ++i) {
    ASSERT_EQ(::sigaction(signals[i].number, nullptr, &before[i]), 0);
  }
  PtyPair pty;
  ASSERT_TRUE(pty.isOpen());
  SerialLink link(kShortSettleMilliseconds);
  link.connectPath(pty.slavePath().c_str(), kBaudRate);
  ASSERT_TRUE(link.isConnected());
  for (std::size_t i = 0; i < signals.size(); ++i) {
    struct sigaction after {};
    ASSERT_EQ(::sigaction(signals[i].number, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before[i].sa_handler) << signals[i].name << " changed by connect";
  }
}

// --- A signal while a write waits for room --------------------------------

// What the test makes the far end read of the filled line, so that the next write finds room for
// part of its block; the far end's own buffer (4 KB) refills from the line's, which keeps filling
// bytes ahead of the block.
constexpr std::size_t kRoomMade = 4096;
constexpr std::size_t kHeldBlockFrames = 8192;  // 24 KB of frames: far more than that room
constexpr auto kChildWaits = 5000ms;

// The state letter of /proc/<pid>/stat: 'S' while it waits in a system call.
char processState(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) {
    return '?';
  }
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char* end = std::strrchr(line, ')');
  return read && end != nullptr && end[1] == ' ' ? end[2] : '?';
}

struct HeldWriteCase {
  const char* name;
  int signalNumber;
  bool blockArrives;  // whether what the write had queued still reaches the far end
};

void PrintTo(const HeldWriteCase& c, std::ostream* out) { *out << c.name; }

class SignalDuringHeldWriteTest : public testing::TestWithParam<HeldWriteCase> {};

// A child that takes over the fatal signals, connects and writes a block of frames larger than
// the room on the line; the signal comes while that write waits for more room.
TEST_P(SignalDuringHeldWriteTest, DropsThePartOfTheBlockThatWasQueued) {
  if (support::handledAtLoad(GetParam().signalNumber)) {
    GTEST_SKIP() << "this process handles " << GetParam().name << " itself (a sanitizer does)";
  }
  PtyPair pty;
  ASSERT_TRUE(pty.isOpen());
  const std::size_t filled = support::fillLine(pty);
  ASSERT_GT(filled, 2 * kRoomMade) << "the line holds too little for the case";
  ASSERT_EQ(pty.readAtMaster(kRoomMade, kArrival).size(), kRoomMade);
  pollfd room{pty.slave(), POLLOUT, 0};
  ASSERT_EQ(::poll(&room, 1, static_cast<int>(kArrival.count())), 1) << "the line made no room";

  Bytes block;
  for (std::size_t i = 0; i < kHeldBlockFrames; ++i) {
    const ChannelFrame frame = channelFrame(i % 2 == 0 ? kCommandA : kCommandF, 150);
    block.insert(block.end(), frame.begin(), frame.end());
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    releasePortsOnFatalSignals();
    SerialLink link(kShortSettleMilliseconds);
    link.connectPath(pty.slavePath().c_str(), kBaudRate);
    const char state = link.isConnected() ? 'c' : 'f';
    if (::write(ready[1], &state, 1) != 1 || state != 'c') {
      ::_exit(1);
    }
    link.writeBytes(block.data(), static_cast<int>(block.size()));
    ::_exit(2);  // the write's bound (some 25 s at 9600 baud) passed without the signal
  }
  ::close(ready[1]);
  char state = 0;
  pollfd told{ready[0], POLLIN, 0};
  const bool connected = ::poll(&told, 1, static_cast<int>(kChildConnects.count())) == 1 &&
                         ::read(ready[0], &state, 1) == 1 && state == 'c';
  ::close(ready[0]);
  const bool waiting =
      connected && support::waitUntil([&] { return processState(child) == 'S'; }, kChildWaits);
  if (waiting) {
    ::kill(child, GetParam().signalNumber);
  } else {
    ::kill(child, SIGKILL);
  }
  const std::optional<int> status = support::waitStatusWithin(child, kArrival);
  ASSERT_TRUE(connected) << "the child did not connect";
  ASSERT_TRUE(waiting) << "the child's write never waited for room";
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == GetParam().signalNumber);

  // Ahead of the block the line holds filling; whatever of the block follows it left after the
  // death.
  const Bytes received = pty.drainMaster(kQuiet);
  const auto firstOfBlock = std::find_if(received.begin(), received.end(), [](unsigned char byte) {
    return byte != support::kFillByte;
  });
  const Bytes arrived(firstOfBlock, received.end());
  if (GetParam().blockArrives) {
    EXPECT_FALSE(arrived.empty()) << "nothing of the block was queued: the case shows nothing";
    EXPECT_TRUE(std::equal(arrived.begin(), arrived.end(), block.begin()));
  } else {
    EXPECT_EQ(arrived.size(), 0u) << "part of the block left after the process died";
  }
}

// SIGKILL cannot be caught: what the write had queued leaves, which shows that the line held
// part of the block when the signal came.
INSTANTIATE_TEST_SUITE_P(Table, SignalDuringHeldWriteTest,
                         testing::Values(HeldWriteCase{"SIGTERM", SIGTERM, false},
                                         HeldWriteCase{"SIGINT", SIGINT, false},
                                         HeldWriteCase{"SIGKILL", SIGKILL, true}),
                         [](const testing::TestParamInfo<HeldWriteCase>& info) {
                           return info.param.name;
                         });

}  // namespace
