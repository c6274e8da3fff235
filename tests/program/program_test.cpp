// The built servo-cam, run as a user would: on a virtual display, with its serial port a pty
// seen through a private /dev, driven with xdotool.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "descriptors.h"
#include "fatal_signals.h"
#include "harness.h"
#include "held_line.h"
#include "program_facts.h"
#include "pty_pair.h"

namespace {

using harness::kExitTimeout;
using harness::kNoFrameLine;
using harness::kOkLine;
using harness::kStartTimeout;
using support::Clock;
using support::kFramePause;
using support::kReadSlack;
using support::kSettlePause;
using support::kTimerSlack;
using support::Milliseconds;
using support::millisecondsBetween;

const std::string kTryLine =
    "[i] try to open COM-port " + std::to_string(support::kPortNumber) + "\n";

constexpr Milliseconds kKeyGrace(400);

using harness::ReceivedFrame;

class ProgramRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const support::Outcome runnable = harness::servoCamRunnable(); !runnable.ok) {
      GTEST_SKIP() << runnable.reason;
    }
    if (const support::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
  }

  support::Outcome startProgram(const std::string& serialDevice) {
    return program.start(harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), serialDevice));
  }

  // Starts the program on a fresh pty and waits until it is connected and its loop runs. The
  // far end reads what arrives unless told not to.
  void startConnected(bool farEndReads = true) {
    ASSERT_TRUE(port.isOpen());
    if (farEndReads) {
      port.startReading();
    }
    const support::Outcome started = startProgram(port.slavePath());
    ASSERT_TRUE(started.ok) << started.reason;

    const auto tryAt = program.output().waitFor(kTryLine, kStartTimeout);
    const auto okAt = program.output().waitFor(std::string(kTryLine) + kOkLine, kStartTimeout);
    ASSERT_TRUE(tryAt && okAt) << "stdout: " << program.output().text();
    EXPECT_GE(millisecondsBetween(*tryAt, *okAt), kSettlePause - kReadSlack)
        << "the link must pause for the device's reset before reporting ok";
    // From here on only the program holds the slave, so its close shows as a hang-up.
    port.closeSlave();
    char hostLink[256] = {};
    (void)!::readlink(support::kPortPath.c_str(), hostLink, sizeof hostLink - 1);
    EXPECT_NE(hostLink, port.slavePath()) << "the pty was linked into the machine's own /dev";

    const auto found =
        harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout);
    ASSERT_TRUE(found) << "no window \"capture\" appeared";
    window = *found;
    ASSERT_TRUE(program.errors().waitFor(kNoFrameLine, kStartTimeout))
        << "the loop never ran; stderr: " << program.errors().text();
  }

  void endWithEscape() {
    ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
    EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0))
        << "stderr: " << program.errors().text();
    EXPECT_EQ(program.output().text(), std::string(kTryLine) + kOkLine);
    EXPECT_EQ(harness::occurrences(program.errors().text(), kNoFrameLine), 1u);
  }

  harness::VirtualDisplay display;
  support::PtyPair port;
  support::Process program;
  harness::WindowId window = 0;
};

TEST_F(ProgramRunTest, WithoutTheDeviceReportsItAndFailsAtOnce) {
  const support::Outcome started = startProgram("");
  ASSERT_TRUE(started.ok) << started.reason;

  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(1));
  ASSERT_TRUE(program.output().waitForEnd(kExitTimeout));
  const std::string failure = "ERROR: Handle was not attached. Reason: " + support::kPortPath +
                              " not available.\n"
                              "[!] Error open COM-port!\n";
  EXPECT_EQ(program.output().text(), kTryLine + failure);

  const auto tryAt = program.output().waitFor(kTryLine, Milliseconds(0));
  const auto failedAt = program.output().waitFor(failure, Milliseconds(0));
  ASSERT_TRUE(tryAt && failedAt);
  EXPECT_LT(millisecondsBetween(*tryAt, *failedAt), kSettlePause)
      << "a failed open must not take the settle pause";
  EXPECT_EQ(program.errors().text().find(kNoFrameLine), std::string::npos)
      << "the capture loop ran although the port did not open";
}

TEST_F(ProgramRunTest, OnlyEscapeEndsItAndThePortIsClosed) {
  ASSERT_NO_FATAL_FAILURE(startConnected());

  ASSERT_TRUE(harness::pressKey(display.name(), window, "a"));
  EXPECT_FALSE(program.exitWithin(kKeyGrace)) << "a key other than Escape ended the program";
  EXPECT_TRUE(program.running());
  EXPECT_EQ(port.far().text(), "") << "bytes reached the port before any slider moved";

  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  ASSERT_TRUE(port.far().waitForEnd(kExitTimeout)) << "the far end saw no hang-up";
  EXPECT_EQ(port.far().endError(), EIO);
  EXPECT_EQ(port.far().text(), "");
}

// ------------------------------------------------------------------ Escape among other keys

// Keys typed into the window with slider A focused, quickly enough that several reach the
// program in one key wait, and some during the slider's pause after a frame (the arrows move
// it): Escape among them must still end it.
struct KeyBurstCase {
  const char* name;
  std::vector<std::string> keys;
  Milliseconds pause;  // between two keys
};

void PrintTo(const KeyBurstCase& c, std::ostream* out) { *out << c.name; }

// 120 keys of letters, digits, arrows and Tab, in a fixed pseudo-random order, Escape in the
// middle. Without space and Return: on a slider's name button (Tab reaches it) they open
// OpenCV's value dialog, which without a window manager never gets the keyboard.
std::vector<std::string> keyStorm() {
  const std::vector<std::string> keys = {"a", "z", "q",   "7", "Right",     "Left", "Up", "Down",
                                         "m", "k", "End", "1", "BackSpace", "Tab",  "x",  "Home"};
  std::vector<std::string> storm;
  unsigned int state = 26;
  constexpr std::size_t kStormLength = 120;
  for (std::size_t i = 0; i < kStormLength; ++i) {
    state = state * 1103515245U + 12345U;
    storm.push_back(i == kStormLength / 2 ? "Escape" : keys[(state >> 16) % keys.size()]);
  }
  return storm;
}

class ProgramKeyTest : public ProgramRunTest {
 protected:
  // Starts the program and gives slider A the keyboard focus.
  void startWithSliderAFocused() {
    ASSERT_NO_FATAL_FAILURE(startConnected());
    const std::string screenshot =
        ::testing::TempDir() + "servo-cam-keys-" + std::to_string(::getpid()) + ".png";
    const std::vector<harness::SliderTrack> tracks =
        harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
    ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
    ASSERT_TRUE(harness::focusSlider(display.name(), window, tracks[0]));
  }
};

class ProgramKeyBurstTest : public ProgramKeyTest,
                            public ::testing::WithParamInterface<KeyBurstCase> {};

TEST_P(ProgramKeyBurstTest, EscapeAmongOtherKeysEndsIt) {
  ASSERT_NO_FATAL_FAILURE(startWithSliderAFocused());

  ASSERT_TRUE(harness::pressKeys(display.name(), window, GetParam().keys, GetParam().pause));
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0))
      << "Escape was lost among the other keys; stderr: " << program.errors().text();
  EXPECT_EQ(program.output().text(), std::string(kTryLine) + kOkLine);
  ASSERT_TRUE(port.far().waitForEnd(kExitTimeout)) << "the port was not closed";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ProgramKeyBurstTest,
    ::testing::Values(KeyBurstCase{"RightEscapeA", {"Right", "Escape", "a"}, Milliseconds(5)},
                      KeyBurstCase{"StormOf120", keyStorm(), Milliseconds(2)}),
    [](const ::testing::TestParamInfo<KeyBurstCase>& info) { return info.param.name; });

// A key held down repeats: holding an arrow still moves the focused slider, a step a frame, and
// the program runs on.
TEST_F(ProgramKeyTest, AHeldArrowKeepsMovingTheFocusedSlider) {
  ASSERT_NO_FATAL_FAILURE(startWithSliderAFocused());
  ASSERT_TRUE(support::runTool({"xdotool", "windowfocus", "--sync", std::to_string(window),
                                "keydown", "Right", "sleep", "1.5", "keyup", "Right"},
                               display.name())
                  .succeeded());
  ASSERT_TRUE(port.far().waitForQuiet(harness::kQuietAfterDrag, harness::kDragTimeout));
  EXPECT_TRUE(program.running()) << "holding an arrow ended the program";
  std::vector<ReceivedFrame> frames;
  const support::Outcome parsed = harness::parseFrames(port.far().chunks(), frames);
  ASSERT_TRUE(parsed.ok) << parsed.reason;
  ASSERT_GE(frames.size(), 2U) << "the held arrow did not repeat on slider A";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].command, kCommandA);
    EXPECT_EQ(frames[i].value, static_cast<int>(i + 1)) << "frame " << i;
  }
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

// ------------------------------------------------------------------ the window closed

// The window manager's close (its close button, Alt+F4, wmctrl -c) ends the program as Escape
// does: exit status 0 and the port closed.
TEST_F(ProgramRunTest, ClosingTheWindowEndsItAsEscapeDoes) {
  harness::WindowManager manager;
  if (const support::Outcome started = manager.start(display.name()); !started.ok) {
    GTEST_SKIP() << "no window manager: " << started.reason;
  }
  ASSERT_NO_FATAL_FAILURE(startConnected());

  ASSERT_TRUE(harness::closeWindow(display.name(), window));
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0))
      << "the program ran on after its window was closed; stderr: " << program.errors().text();
  EXPECT_EQ(program.output().text(), std::string(kTryLine) + kOkLine);
  ASSERT_TRUE(port.far().waitForEnd(kExitTimeout)) << "the far end saw no hang-up";
  EXPECT_EQ(port.far().endError(), EIO);
  EXPECT_EQ(port.far().text(), "");
}

// Minimized, the window is out of sight but not closed: the program runs on, and Escape ends it
// once the window is back.
TEST_F(ProgramRunTest, MinimizingTheWindowDoesNotEndIt) {
  harness::WindowManager manager;
  if (const support::Outcome started = manager.start(display.name()); !started.ok) {
    GTEST_SKIP() << "no window manager: " << started.reason;
  }
  ASSERT_NO_FATAL_FAILURE(startConnected());

  ASSERT_TRUE(support::runTool({"xdotool", "windowminimize", "--sync", std::to_string(window)},
                               display.name())
                  .succeeded());
  EXPECT_FALSE(program.exitWithin(kKeyGrace)) << "minimizing the window ended the program";
  ASSERT_TRUE(
      support::runTool({"wmctrl", "-i", "-a", std::to_string(window)}, display.name()).succeeded());
  ASSERT_TRUE(
      harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout));
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

// ------------------------------------------------------------------ fatal signals

class ProgramSignalTest : public ProgramRunTest,
                          public ::testing::WithParamInterface<support::FatalSignal> {};

TEST_P(ProgramSignalTest, EndsItByTheSignalAndLeavesThePortFreeForAnOrdinaryUser) {
  const int signalNumber = GetParam().number;
  if (support::handledAtLoad(signalNumber)) {
    GTEST_SKIP() << "the programs handle " << GetParam().name << " themselves (a sanitizer does)";
  }
  support::noCoreFiles();
  ASSERT_TRUE(port.isOpen());
  ASSERT_EQ(::fchown(port.slave(), support::kOrdinaryUser, support::kOrdinaryUser), 0);
  ASSERT_NO_FATAL_FAILURE(startConnected());

  program.sendSignal(signalNumber);
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(128 + signalNumber))
      << "stderr: " << program.errors().text();
  // Root opens past the exclusive flag, to read it.
  const int probe = ::open(port.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(support::exclusiveFlag(probe).value_or(0), 0) << "the port stays exclusive";
  ::close(probe);
  EXPECT_EQ(support::ordinaryUserOpenError(port.slavePath()), 0) << "errno of the open";
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignalTest,
                         ::testing::ValuesIn(support::someFatalSignals()),
                         [](const ::testing::TestParamInfo<support::FatalSignal>& info) {
                           return info.param.name;
                         });

// servo-cam | head -n 1: head ends after the first line, and the program's next one, "[i] ok"
// once the port is open, meets a closed pipe.
TEST_F(ProgramRunTest, AClosedOutputPipeEndsItBySigpipeAndLeavesThePortFree) {
  if (support::handledAtLoad(SIGPIPE)) {
    GTEST_SKIP() << "started with SIGPIPE ignored, which the program then keeps";
  }
  ASSERT_TRUE(port.isOpen());
  ASSERT_EQ(::fchown(port.slave(), support::kOrdinaryUser, support::kOrdinaryUser), 0);
  port.startReading();
  support::ProcessOptions options =
      harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.slavePath());
  options.command = {"sh", "-c", R"({ "$0"; echo "servo-cam status $?" >&2; } | head -n 1)",
                     SERVO_CAM_BINARY};
  const support::Outcome started = program.start(options);
  ASSERT_TRUE(started.ok) << started.reason;

  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0));
  ASSERT_TRUE(program.errors().waitForEnd(kExitTimeout));
  EXPECT_EQ(program.output().text(), kTryLine);
  EXPECT_NE(program.errors().text().find("servo-cam status " + std::to_string(128 + SIGPIPE)),
            std::string::npos)
      << program.errors().text();
  port.closeSlave();
  EXPECT_EQ(support::ordinaryUserOpenError(port.slavePath()), 0) << "errno of the open";
}

// servo-cam in the terminal of its desktop entry, whose user pressed Ctrl-S: the terminal sends
// XOFF and takes no more output. The window's thread never waits for it: a device that goes and
// comes back meanwhile is opened again and gets the slider that was moved, and Escape ends the
// program with 0 while a line still waits for the terminal. The lines held come out, in order,
// once the terminal goes on (Ctrl-Q).
TEST_F(ProgramRunTest, AStoppedTerminalHoldsNeitherTheDevicesReturnNorEscape) {
  support::PtyPair terminal;
  ASSERT_TRUE(terminal.isOpen());
  termios settings = terminal.slaveSettings();
  settings.c_oflag &= ~OPOST;  // the lines as written, without a carriage return added
  settings.c_iflag |= IXON;
  ASSERT_TRUE(terminal.setSlaveSettings(settings));
  terminal.startReading();
  const auto terminalStopped = [&terminal] {
    pollfd watched{terminal.slave(), POLLOUT, 0};
    return ::poll(&watched, 1, 0) == 0;
  };
  const auto stopTerminal = [&] {
    ASSERT_TRUE(terminal.sendFromFarEnd("\x13"));
    ASSERT_TRUE(support::waitUntil(terminalStopped, kStartTimeout));
  };

  auto device = std::make_unique<support::PtyPair>();
  support::DeviceName name;
  ASSERT_TRUE(device->isOpen());
  ASSERT_TRUE(name.pointAt(device->slavePath()));
  support::ProcessOptions options =
      harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), name.path());
  options.command = {"sh", "-c", R"(exec "$0" >&3 2>&3 3>&-)", SERVO_CAM_BINARY};
  options.passDescriptor = terminal.slave();
  ASSERT_TRUE(program.start(options).ok);
  ASSERT_TRUE(terminal.far().waitFor(kTryLine + kOkLine, kStartTimeout)) << terminal.far().text();
  const auto found =
      harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout);
  ASSERT_TRUE(found);
  window = *found;
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-stopped-" + std::to_string(::getpid()) + ".png";
  const std::vector<harness::SliderTrack> tracks =
      harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), window, tracks[0], harness::SliderEnd::Right));
  const ChannelFrame endOfA = channelFrame(kCommandA, harness::kSliderMax);
  const support::Bytes moved = device->drainMaster(harness::kQuietAfterDrag);
  ASSERT_GE(moved.size(), endOfA.size());
  ASSERT_TRUE(std::equal(endOfA.begin(), endOfA.end(), moved.end() - endOfA.size()));

  // Stopped, then the device unplugged and plugged back at a new node: the lines of both wait
  // for the terminal, and the device gets A's position all the same, and nothing of F.
  ASSERT_NO_FATAL_FAILURE(stopTerminal());
  const std::string before = terminal.far().text();
  device->closeMaster();
  name.remove();
  device = std::make_unique<support::PtyPair>();
  ASSERT_TRUE(device->isOpen());
  ASSERT_TRUE(name.pointAt(device->slavePath()));
  const support::Bytes resent = device->readAtMaster(endOfA.size(), harness::kStartTimeout);
  EXPECT_EQ(resent, support::Bytes(endOfA.begin(), endOfA.end()))
      << "the returning device did not get the moved slider";
  EXPECT_EQ(device->drainMaster(harness::kQuietAfterDrag), support::Bytes{});
  EXPECT_EQ(terminal.far().text(), before) << "the stopped terminal took output";

  // Ctrl-Q: the held lines come, in order.
  const std::string lostAndBack =
      "[!] COM-port 19 lost; opening it again every second\n"
      "[i] COM-port 19 back\n";
  ASSERT_TRUE(terminal.sendFromFarEnd("\x11"));
  EXPECT_TRUE(terminal.far().waitFor(lostAndBack, kStartTimeout)) << terminal.far().text();

  // Stopped again, with a line held: the loss of the device once more.
  ASSERT_NO_FATAL_FAILURE(stopTerminal());
  device->closeMaster();
  name.remove();
  std::this_thread::sleep_for(kKeyGrace);
  ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0));
  const std::string shown = terminal.far().text();
  // OpenCV's and Qt's own warnings may come first.
  EXPECT_NE(shown.find(kTryLine + kOkLine), std::string::npos) << shown;
  EXPECT_EQ(harness::occurrences(shown, "[!] COM-port 19 lost"), 1u) << shown;
}

// ------------------------------------------------------------------ closed descriptors

// Started by a launcher or service manager with some of descriptors 0-2 closed: the X
// connection must not take one of them, so the window gets its sliders, Escape ends the
// program with 0 and the port is let go.
struct ClosedDescriptorCase {
  const char* name;
  const char* redirections;  // for the shell that starts the program
};

void PrintTo(const ClosedDescriptorCase& c, std::ostream* out) { *out << c.name; }

class ProgramClosedDescriptorTest : public ProgramRunTest,
                                    public ::testing::WithParamInterface<ClosedDescriptorCase> {};

TEST_P(ProgramClosedDescriptorTest, StillGetsItsSlidersAndEndsWithEscape) {
  ASSERT_TRUE(port.isOpen());
  port.startReading();
  support::ProcessOptions options =
      harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.slavePath());
  options.command = {"sh", "-c", std::string(R"(exec "$0" )") + GetParam().redirections,
                     SERVO_CAM_BINARY};
  ASSERT_TRUE(program.start(options).ok);
  const auto found =
      harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout);
  ASSERT_TRUE(found) << "no window \"capture\" appeared";
  window = *found;
  const std::string screenshot = ::testing::TempDir() + "servo-cam-closed-" + GetParam().name +
                                 "-" + std::to_string(::getpid()) + ".png";
  const std::vector<harness::SliderTrack> tracks =
      harness::waitForSliderTracks(display.name(), window, screenshot, kStartTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  port.closeSlave();

  ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0));
  ASSERT_TRUE(port.far().waitForEnd(kExitTimeout)) << "the port was not let go";
  EXPECT_EQ(port.far().endError(), EIO);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ProgramClosedDescriptorTest,
                         ::testing::Values(ClosedDescriptorCase{"Stdout", ">&-"},
                                           ClosedDescriptorCase{"Stderr", "2>&-"},
                                           ClosedDescriptorCase{"StdoutAndStderr", ">&- 2>&-"},
                                           ClosedDescriptorCase{"AllThree", "<&- >&- 2>&-"}),
                         [](const ::testing::TestParamInfo<ClosedDescriptorCase>& info) {
                           return info.param.name;
                         });

// Qt's own warning, against a stderr nobody reads: without XDG_RUNTIME_DIR Qt warns as it
// makes the window. It waits in the console's queue like the program's lines, so the window
// gets its sliders and Escape ends the program; the warning follows once the pipe is read.
TEST_F(ProgramRunTest, QtsWarningToAFullPipeHoldsNeitherTheWindowNorEscape) {
  support::FullPipe errors;
  ASSERT_TRUE(errors.isOpen());
  ASSERT_TRUE(port.isOpen());
  port.startReading();
  support::ProcessOptions options =
      harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.slavePath());
  options.command = {"sh", "-c", R"(exec env -u XDG_RUNTIME_DIR "$0" 2>&3 3>&-)", SERVO_CAM_BINARY};
  options.passDescriptor = errors.writeEnd();
  ASSERT_TRUE(program.start(options).ok);
  const auto found =
      harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout);
  ASSERT_TRUE(found) << "no window \"capture\" appeared";
  window = *found;
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-full-pipe-" + std::to_string(::getpid()) + ".png";
  EXPECT_EQ(harness::waitForSliderTracks(display.name(), window, screenshot, kStartTimeout).size(),
            harness::kSliderCount)
      << "slider tracks in " << screenshot;

  const std::string warning = "XDG_RUNTIME_DIR not set";
  const std::string read = errors.readUntil(warning, kStartTimeout);
  EXPECT_NE(read.find(warning, errors.filled()), std::string::npos)
      << "Qt's warning never came: " << read.substr(std::min(read.size(), errors.filled()));
  // One queue for both: stdout's lines come once stderr's before them are taken.
  EXPECT_TRUE(program.output().waitFor(kTryLine + kOkLine, kStartTimeout))
      << "stdout: " << program.output().text();
  ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0));
}

// ------------------------------------------------------------------ a tiny screen

// A screen that cannot hold the window's frame and sliders beside any picture: said once, the
// picture as small as it gets, and the program still ends with Escape.
TEST_F(ProgramRunTest, AScreenTooSmallForTheWindowIsSaidOnce) {
  display.stop();
  if (const support::Outcome started = display.start(64, 64); !started.ok) {
    GTEST_SKIP() << "no virtual display: " << started.reason;
  }
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::string tooSmall =
      "[!] the screen is too small for the window: its frame and sliders need 17x101 pixels, "
      "the screen has 64x64 free\n";
  EXPECT_TRUE(program.errors().waitFor(tooSmall, kStartTimeout)) << program.errors().text();
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  std::printf("window on a 64x64 screen: %dx%d at %d,%d\n", geometry->width, geometry->height,
              geometry->x, geometry->y);
  // The no-picture image is as large as the frames asked of the camera; the sliders are left.
  EXPECT_LT(geometry->height, support::kAskedFrameHeight) << "the picture was not made small";
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
  EXPECT_EQ(harness::occurrences(program.errors().text(), tooSmall), 1u);
}

// ------------------------------------------------------------------ sliders

using ProgramSliderTest = ProgramRunTest;

TEST_F(ProgramSliderTest, DraggingSendsWholePacedFramesEndingAtTheSliderEnd) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  EXPECT_EQ(port.far().text(), "") << "creating the sliders sent bytes";
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-window-" + std::to_string(::getpid()) + ".png";
  const std::vector<harness::SliderTrack> tracks =
      harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  const auto geometry = harness::windowGeometry(display.name(), window);
  ASSERT_TRUE(geometry);
  for (const harness::SliderTrack& track : tracks) {
    ASSERT_LT(geometry->x + track.lastWhite + harness::kPastGrooveEnd, display.width())
        << "the sliders reach past the virtual screen; drags could not reach the right end";
  }

  std::vector<ReceivedFrame> frames;
  for (const harness::SliderDrag& drag : harness::kSliderDrags) {
    SCOPED_TRACE(drag.name);
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, tracks[drag.slider], drag.end));
    const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, frames.size(), frames);
    EXPECT_TRUE(sent.ok) << sent.reason;
  }
  const harness::Outcome paced = harness::checkFramePacing(frames, kFramePause - kTimerSlack);
  EXPECT_TRUE(paced.ok) << paced.reason;
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

// A device that talks: a boot banner with CR and LF, every byte value, and an
// XOFF last. None of it may come back, and the frames after it must still flow.
std::string farEndTalk() {
  std::string talk = "StandardFirmata 2.5\r\nready\r\n";
  for (int value = 0; value < 256; ++value) {
    talk += static_cast<char>(value);
  }
  return talk + '\x13';
}

TEST_F(ProgramSliderTest, AFarEndThatTalksGetsOnlyFramesBackAndCannotHoldThemUp) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-talk-" + std::to_string(::getpid()) + ".png";
  const std::vector<harness::SliderTrack> tracks =
      harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
  ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;

  // Each slider to its right end, after the far end has talked; none of it may come back.
  std::vector<ReceivedFrame> frames;
  for (const harness::SliderDrag& drag : harness::kSliderDrags) {
    if (drag.end != harness::SliderEnd::Right) {
      continue;
    }
    SCOPED_TRACE(drag.name);
    ASSERT_TRUE(port.sendFromFarEnd(farEndTalk()));
    ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, tracks[drag.slider], drag.end));
    const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, frames.size(), frames);
    EXPECT_TRUE(sent.ok) << sent.reason << " (after the far end's XOFF)";
  }
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

// A device that stops reading: the line's buffer is full before the program starts. Each frame's
// write gives up after its bound, so a drag ends and Escape still ends the program, at once
// rather than when the device reads again. Stated here: "a second or two", with room for a
// loaded machine.
constexpr Milliseconds kEndWhileHeld(5000);

// servo-cam connected to a line its far end has filled and does not read, its sliders painted.
class ProgramHeldLineTest : public ProgramRunTest {
 protected:
  void startOnHeldLine(const char* name) {
    ASSERT_TRUE(port.isOpen());
    filled = support::fillLine(port);
    ASSERT_GT(filled, 0u);
    ASSERT_NO_FATAL_FAILURE(startConnected(false));
    const std::string screenshot =
        ::testing::TempDir() + "servo-cam-" + name + "-" + std::to_string(::getpid()) + ".png";
    tracks =
        harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
    ASSERT_EQ(tracks.size(), harness::kSliderCount) << "slider tracks in " << screenshot;
  }

  std::size_t filled = 0;
  std::vector<harness::SliderTrack> tracks;
};

// The filling first, then only whole frames of command.
void expectFillingThenWholeFrames(const support::Bytes& received, std::size_t filled,
                                  unsigned char command) {
  ASSERT_GE(received.size(), filled);
  EXPECT_EQ(support::Bytes(received.begin(), received.begin() + filled),
            support::Bytes(filled, support::kFillByte));
  const support::Bytes after(received.begin() + filled, received.end());
  constexpr std::size_t kLength = kFrameLength;
  EXPECT_EQ(after.size() % kLength, 0u) << "a half frame went out";
  for (std::size_t at = 0; at + kLength <= after.size(); at += kLength) {
    EXPECT_EQ(after[at], command) << "at " << at;
    EXPECT_EQ(after[at + 1] & kCommandBit, 0) << "at " << at;
    EXPECT_EQ(after[at + 2] & kCommandBit, 0) << "at " << at;
  }
}

TEST_F(ProgramHeldLineTest, AFarEndThatNeverReadsHoldsNeitherADragNorEscape) {
  ASSERT_NO_FATAL_FAILURE(startOnHeldLine("held"));

  const Clock::time_point dragAt = Clock::now();
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), window, tracks[0], harness::SliderEnd::Right));
  const Clock::time_point escapeAt = Clock::now();
  ASSERT_TRUE(harness::pressKey(display.name(), window, "Escape"));
  const std::optional<support::ExitStatus> status = program.waitForExit(kEndWhileHeld);
  const Clock::time_point endedAt = Clock::now();
  EXPECT_EQ(status, std::optional<int>(0)) << "Escape did not end the program while the line "
                                              "was held; stderr: "
                                           << program.errors().text();
  std::printf("held line: drag %lld ms, Escape to exit %lld ms\n",
              static_cast<long long>(millisecondsBetween(dragAt, escapeAt).count()),
              static_cast<long long>(millisecondsBetween(escapeAt, endedAt).count()));
  EXPECT_EQ(program.output().text(), std::string(kTryLine) + kOkLine) << "a failed write printed";

  // What the far end finds once it reads: the filling, then whole frames only, if any got in.
  expectFillingThenWholeFrames(port.drainMaster(Milliseconds(200)), filled, kCommandA);
}

// The device reads again after holding the line through a drag: what it gets is the filling and
// whole frames, and the next drag's frames flow as on a free line.
TEST_F(ProgramHeldLineTest, FramesFlowAgainOnceAFarEndThatHeldTheLineReads) {
  ASSERT_NO_FATAL_FAILURE(startOnHeldLine("resumed"));
  ASSERT_TRUE(
      harness::dragSliderToEnd(display.name(), window, tracks[0], harness::SliderEnd::Right));

  // Read until quiet: a slider move still waiting for the line gets its frame in now.
  expectFillingThenWholeFrames(port.drainMaster(harness::kQuietAfterDrag), filled, kCommandA);
  port.startReading();
  const harness::SliderDrag& dragF = harness::kSliderDrags[2];
  ASSERT_EQ(dragF.command, kCommandF);
  ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, tracks[dragF.slider], dragF.end));
  std::vector<ReceivedFrame> frames;
  const harness::Outcome sent = harness::awaitDragFrames(port.far(), dragF, 0, frames);
  EXPECT_TRUE(sent.ok) << sent.reason;
  ASSERT_NO_FATAL_FAILURE(endWithEscape());
}

}  // namespace
