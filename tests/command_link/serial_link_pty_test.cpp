// The POSIX serial link against real pseudo-terminals: the slave stands in
// for the serial port, the master for the device on the far end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "channel_frame.h"
#include "pty_fixture.h"
#include "serial_link.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSettlePause = 2000ms;
// Far below the settle pause: a failed connect must not wait for the device.
constexpr auto kNoPause = 1000ms;
constexpr const char* kMissingPort = "/dev/servo-cam-no-such-port";

Bytes asBytes(const ChannelFrame& frame) { return Bytes(frame.begin(), frame.end()); }

// Settings that differ from what the link sets wherever a pty keeps them, so
// that each part of the change shows in what is read back.
termios unusualSettings(termios settings) {
  ::cfsetispeed(&settings, B115200);
  ::cfsetospeed(&settings, B115200);
  settings.c_cflag &= ~CSIZE;
  settings.c_cflag |= CS7 | PARENB | CSTOPB | CLOCAL;
  settings.c_iflag |= IXON | IXOFF | ICRNL;
  settings.c_oflag |= OPOST | ONLCR | OCRNL;
  settings.c_lflag &= ~ECHO;
  settings.c_lflag |= ICANON | ISIG;
  settings.c_cc[VMIN] = 7;
  settings.c_cc[VTIME] = 3;
  return settings;
}

// What connect must leave: 9600 8N1 with raw output, the rest as it was.
termios expectedAfterConnect(termios before) {
  ::cfsetispeed(&before, B9600);
  ::cfsetospeed(&before, B9600);
  before.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
  before.c_cflag |= CS8;
  before.c_oflag &= ~OPOST;
  return before;
}

std::optional<int> exclusiveFlag(int fd) {
#ifdef TIOCGEXCL
  int flag = 0;
  if (::ioctl(fd, TIOCGEXCL, &flag) == 0) {
    return flag;
  }
#else
  (void)fd;
#endif
  return std::nullopt;
}

// --- A link that never connected ---------------------------------------

// A pty slave on fd 0 shows any byte that a closed link would send to stdin.
class ClosedLinkTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stdinPty.isOpen()); }

  PseudoTerminal stdinPty;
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
  PseudoTerminal pty;
  ScratchFile file;
  int lockHolder = -1;
  ~FailureScene() {
    if (lockHolder >= 0) {
      ::close(lockHolder);
    }
  }
};

struct FailureCase {
  const char* name;
  std::function<std::string(FailureScene&)> target;
  int baudRate;
  const char* message;
};

std::string missingPort(FailureScene&) { return kMissingPort; }
std::string directory(FailureScene&) { return "/tmp"; }
std::string devNull(FailureScene&) { return "/dev/null"; }
std::string regularFile(FailureScene& scene) { return scene.file.path(); }
std::string freePty(FailureScene& scene) { return scene.pty.slavePath(); }

// Another process's opener holds the lock: the same as one in this process,
// since flock belongs to the open file description.
std::string lockedPty(FailureScene& scene) {
  scene.lockHolder = openForTest(scene.pty.slavePath());
  EXPECT_TRUE(lockExclusively(scene.lockHolder));
  return scene.pty.slavePath();
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConnectFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailureTest, PrintsItsReasonAndHoldsNothing) {
  const FailureCase& c = GetParam();
  FailureScene scene;
  ASSERT_TRUE(scene.pty.isOpen());
  const std::string path = c.target(scene);
  const termios ptyBefore = scene.pty.slaveSettings();
  SerialLink link;
  StdoutCapture capture;
  const int freeBefore = lowestFreeDescriptor();
  const Clock::time_point start = Clock::now();
  link.connectPath(path.c_str(), c.baudRate);
  const auto elapsed = millisecondsSince(start);
  const std::string printed = capture.written();

  EXPECT_EQ(printed, c.message);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  EXPECT_LT(elapsed, kNoPause);
  EXPECT_EQ(lowestFreeDescriptor(), freeBefore);
  const termios ptyAfter = scene.pty.slaveSettings();
  EXPECT_EQ(std::memcmp(&ptyBefore, &ptyAfter, sizeof ptyBefore), 0) << "settings changed";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectFailureTest,
    testing::Values(
        FailureCase{"MissingDevice", missingPort, kBaudRate,
                    "ERROR: Handle was not attached. Reason: /dev/servo-cam-no-such-port not "
                    "available.\n"},
        FailureCase{"Directory", directory, kBaudRate, "ERROR!!!"},
        FailureCase{"DevNull", devNull, kBaudRate, "failed to get current serial parameters!"},
        FailureCase{"RegularFile", regularFile, kBaudRate,
                    "failed to get current serial parameters!"},
        FailureCase{"UnknownBaudRate", freePty, 12345,
                    "ALERT: Could not set Serial Port parameters"},
        // B0 would hang the line up; it is no rate to run at.
        FailureCase{"ZeroBaudRate", freePty, 0, "ALERT: Could not set Serial Port parameters"},
        FailureCase{"PortLockedElsewhere", lockedPty, kBaudRate, "ERROR!!!"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// --- One link connected for the whole suite (each connect pauses 2 s) ---

class ConnectedLinkTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    pty = std::make_unique<PseudoTerminal>();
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

  static inline std::unique_ptr<PseudoTerminal> pty;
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

TEST_F(ConnectedLinkTest, LineRunsAt9600EightNoneOneWithRawOutput) {
  // The starting point really differed where the link has to change it.
  ASSERT_NE(settingsBefore.c_cflag & CSTOPB, 0u);
  ASSERT_NE(settingsBefore.c_oflag & OPOST, 0u);
  ASSERT_EQ(::cfgetospeed(&settingsBefore), static_cast<speed_t>(B115200));

  const termios actual = pty->slaveSettings();
  const termios expected = expectedAfterConnect(settingsBefore);
  EXPECT_EQ(::cfgetispeed(&actual), static_cast<speed_t>(B9600));
  EXPECT_EQ(::cfgetospeed(&actual), static_cast<speed_t>(B9600));
  EXPECT_EQ(actual.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(actual.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(actual.c_oflag & OPOST, 0u);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_iflag, settingsBefore.c_iflag);
  EXPECT_EQ(actual.c_lflag, settingsBefore.c_lflag);
  EXPECT_EQ(std::memcmp(actual.c_cc, settingsBefore.c_cc, sizeof actual.c_cc), 0);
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
  ASSERT_GE(opener, 0);
  EXPECT_FALSE(lockExclusively(opener)) << "another process could take the port";
  ::close(opener);
}

TEST_F(ConnectedLinkTest, SecondLinkCannotTakeTheHeldPort) {
  SerialLink second;
  StdoutCapture capture;
  const Clock::time_point start = Clock::now();
  second.connectPath(pty->slavePath().c_str(), kBaudRate);
  const auto elapsed = millisecondsSince(start);
  EXPECT_EQ(capture.written(), "ERROR!!!");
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

  PseudoTerminal pty;
};

TEST_F(LinkLifetimeTest, DisconnectClosesTheDeviceOnlyOnce) {
  std::optional<SerialLink> link;
  link.emplace();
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
  SerialLink link;
  ASSERT_NO_FATAL_FAILURE(connectToPty(link));

  // Onto the same port: only possible once the first lock is gone.
  StdoutCapture again;
  const int freeWhileHeld = lowestFreeDescriptor();
  link.connectPath(pty.slavePath().c_str(), kBaudRate);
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
  SerialLink link;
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
  }
  EXPECT_EQ(capture.written(), "");
  link.disconnect();
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
}

}  // namespace
