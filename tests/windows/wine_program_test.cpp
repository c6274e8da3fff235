// servo-cam.exe, the program built for Windows, run under Wine as a user would run it: its
// window on the X display of DISPLAY (scripts/test-windows.sh starts a private Xvfb), Wine's
// COM19 mapped to a pseudo-terminal or to nothing, the window driven with xdotool through the
// harness of the Linux end-to-end tests. Wine has no camera, so the loop shows no frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "harness.h"
#include "held_line.h"
#include "line_speed.h"
#include "program_facts.h"
#include "pty_pair.h"

#ifndef SERVO_CAM_WINE
#define SERVO_CAM_WINE ""
#endif
#ifndef SERVO_CAM_WINDOWS_PROGRAM
#define SERVO_CAM_WINDOWS_PROGRAM ""
#endif
#ifndef SERVO_CAM_WINE_WINDOW_PROBE
#define SERVO_CAM_WINE_WINDOW_PROBE ""
#endif

namespace {

using harness::Clock;
using harness::Milliseconds;
using harness::ReceivedFrame;
using support::kFramePause;
using support::kReadSlack;
using support::kSettlePause;
using support::kTimerSlack;
using support::millisecondsBetween;

// A Windows console program's stdout and stderr are in text mode: each line feed leaves as
// CR LF.
const std::string kTryLine =
    "[i] try to open COM-port " + std::to_string(support::kPortNumber) + "\r\n";
const std::string kOkLine = "[i] ok\r\n";
const std::string kNoPortLines =
    kTryLine + "ERROR: Handle was not attached. Reason: " + support::kWindowsPortPath +
    " not available.\r\n"
    "[!] Error open COM-port!\r\n";
constexpr const char* kNoFrameLine = "[!] camera 0 delivered no frame\r\n";

// The labels OpenCV shows beside the fresh sliders, top to bottom.
const char* const kFreshLabels[] = {"A: 0", "F: 0"};

// A Wine process that made a window takes about 2 s to end after main returns.
constexpr Milliseconds kExitTimeout(20000);
constexpr Milliseconds kStartTimeout(30000);
// Each report is a Wine process of its own, and waits for the program to handle its messages.
constexpr Milliseconds kProbeTimeout(30000);
// Where the pointer waits, below and right of the window.
constexpr int kParkOutside = 20;

std::string environmentValue(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// What wine_window_probe.exe reports of the window, in screen coordinates.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(const Rect& inner) const {
    return inner.left >= left && inner.top >= top && inner.right <= right && inner.bottom <= bottom;
  }
  harness::Point centre() const { return {(left + right) / 2, (top + bottom) / 2}; }
};

std::ostream& operator<<(std::ostream& out, const Rect& rect) {
  return out << "(" << rect.left << ", " << rect.top << ")-(" << rect.right << ", " << rect.bottom
             << ")";
}

struct ProbedButton {
  int index = 0;
  Rect place;
};

struct ProbedTrackbar {
  int lowest = 0;
  int highest = 0;
  int position = 0;
  int button = 0;  // the index of the toolbar button it was made for
  Rect place;
  Rect channel;
  Rect thumb;
  std::string label;
};

struct ProbedWindow {
  Rect window;
  Rect client;
  Rect picture;
  Rect toolbar;
  std::vector<ProbedButton> buttons;
  std::vector<ProbedTrackbar> trackbars;  // top to bottom
  std::string report;                     // as the probe printed it
};

std::istream& operator>>(std::istream& in, Rect& rect) {
  return in >> rect.left >> rect.top >> rect.right >> rect.bottom;
}

// The probe's report, or nothing when a line of it does not read.
std::optional<ProbedWindow> parseProbe(const std::string& report) {
  ProbedWindow probed;
  probed.report = report;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "window") {
      words >> probed.window;
    } else if (kind == "client") {
      words >> probed.client;
    } else if (kind == "picture") {
      words >> probed.picture;
    } else if (kind == "toolbar") {
      words >> probed.toolbar;
    } else if (kind == "button") {
      ProbedButton button;
      words >> button.index >> button.place;
      probed.buttons.push_back(button);
    } else if (kind == "trackbar") {
      ProbedTrackbar bar;
      words >> bar.lowest >> bar.highest >> bar.position >> bar.button >> bar.place >>
          bar.channel >> bar.thumb >> std::ws;
      std::getline(words, bar.label);
      probed.trackbars.push_back(bar);
    } else {
      return std::nullopt;
    }
    if (words.fail()) {
      return std::nullopt;
    }
  }
  return probed;
}

// The window's final size: the picture at the size asked of the camera, both sliders made, and
// the X window, which Wine moves and resizes a little after the Win32 one, over the client area
// that Win32 has.
// placed: the X window must also stand where Win32 reports the client area, as the drags need.
// Under a window manager its frame moves the X window, and the two need not agree.
bool settled(const ProbedWindow& probed, const harness::WindowGeometry& geometry, bool placed) {
  const bool atItsPlace =
      !placed || (geometry.x == probed.client.left && geometry.y == probed.client.top);
  return probed.picture.width() == support::kAskedFrameWidth &&
         probed.picture.height() == support::kAskedFrameHeight &&
         probed.trackbars.size() == harness::kSliderCount && atItsPlace &&
         geometry.width == probed.client.width() && geometry.height == probed.client.height();
}

// A point on the screen in the window's own coordinates, as xdotool takes them.
harness::Point inWindow(harness::Point onScreen, const harness::WindowGeometry& geometry) {
  return {onScreen.x - geometry.x, onScreen.y - geometry.y};
}

// The line settings the program left on the terminal it opened as COM19.
std::optional<termios> lineSettings(const std::string& slavePath) {
  const int fd = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  termios line{};
  const bool read = ::tcgetattr(fd, &line) == 0;
  ::close(fd);
  return read ? std::optional<termios>(line) : std::nullopt;
}

class WineProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (wine.empty() || program.empty() || prefix.empty() || display.empty() ||
        ::access(program.c_str(), R_OK) != 0 ||
        ::access((prefix + "/dosdevices").c_str(), W_OK) != 0) {
      GTEST_SKIP() << "needs wine64, servo-cam.exe, a Wine prefix and an X display "
                      "(SERVO_CAM_WINE, SERVO_CAM_WINDOWS_PROGRAM, WINEPREFIX, DISPLAY): run "
                      "scripts/test-windows.sh";
    }
    if (const harness::Outcome tools = harness::windowToolsAvailable(); !tools.ok) {
      GTEST_SKIP() << tools.reason;
    }
    unmapPort();
  }
  void TearDown() override { unmapPort(); }

  std::string portLink() const {
    return prefix + "/dosdevices/com" + std::to_string(support::kPortNumber);
  }
  void unmapPort() const { ::unlink(portLink().c_str()); }

  void start() {
    support::ProcessOptions options;
    options.command = {wine, program};
    options.display = display;
    const harness::Outcome started = running.start(options);
    ASSERT_TRUE(started.ok) << started.reason;
  }

  // Starts the program with COM19 on a fresh pty; returns once it is connected, its loop runs
  // and its window has its final size. The far end reads what arrives unless told not to.
  // managed: a window manager runs, so the window is closed but never dragged.
  void startConnected(bool farEndReads = true, bool managed = false) {
    startConnectedTo(port, farEndReads, managed);
  }
  void startConnectedTo(support::PtyPair& device, bool farEndReads, bool managed = false) {
    managedWindow = managed;
    ASSERT_TRUE(device.isOpen());
    if (farEndReads) {
      device.startReading();
    }
    ASSERT_EQ(::symlink(device.slavePath().c_str(), portLink().c_str()), 0) << portLink();
    ASSERT_NO_FATAL_FAILURE(start());

    const auto tryAt = running.output().waitFor(kTryLine, kStartTimeout);
    const auto okAt = running.output().waitFor(kTryLine + kOkLine, kStartTimeout);
    ASSERT_TRUE(tryAt && okAt) << "stdout: " << running.output().text();
    EXPECT_GE(millisecondsBetween(*tryAt, *okAt), kSettlePause - kReadSlack)
        << "the link must pause for the device's reset before reporting ok";
    device.closeSlave();
    const auto found =
        harness::waitForWindow(display, harness::kCaptureWindowPattern, kStartTimeout);
    ASSERT_TRUE(found) << "no window \"capture\" appeared";
    window = *found;
    ASSERT_TRUE(running.errors().waitFor(kNoFrameLine, kStartTimeout))
        << "the loop never ran; stderr: " << running.errors().text();
    ASSERT_NO_FATAL_FAILURE(waitForFinalSize());
  }

  // The window as its controls report it, or nothing when the probe fails.
  std::optional<ProbedWindow> probe() const {
    const support::ToolResult probed =
        support::runTool({wine, windowProbe}, display, kProbeTimeout);
    if (!probed.succeeded()) {
      return std::nullopt;
    }
    return parseProbe(probed.output);
  }

  void waitForFinalSize() {
    ASSERT_EQ(::access(windowProbe.c_str(), R_OK), 0)
        << "no wine_window_probe.exe to read the window (SERVO_CAM_WINE_WINDOW_PROBE)";
    std::optional<ProbedWindow> last;
    const bool final = support::waitUntil(
        [&] {
          last = probe();
          geometry = harness::windowGeometry(display, window).value_or(harness::WindowGeometry{});
          return last && settled(*last, geometry, !managedWindow);
        },
        kStartTimeout);
    ASSERT_TRUE(final) << "the window never took its final size; X window at " << geometry.x << ", "
                       << geometry.y << " sized " << geometry.width << "x" << geometry.height
                       << "; last report:\n"
                       << (last ? last->report : std::string("(none)"));
  }

  // The window's report once slider has come to rest at position, or the last one read.
  std::optional<ProbedWindow> waitForPosition(std::size_t slider, int position) const {
    std::optional<ProbedWindow> last;
    support::waitUntil(
        [&] {
          last = probe();
          return last && last->trackbars.size() == harness::kSliderCount &&
                 last->trackbars[slider].position == position;
        },
        harness::kDragTimeout);
    return last;
  }

  // The handle of a slider as the window reports it, in window coordinates.
  std::optional<harness::Point> thumbOf(std::size_t slider) const {
    const std::optional<ProbedWindow> probed = probe();
    if (!probed || probed->trackbars.size() != harness::kSliderCount) {
      return std::nullopt;
    }
    return inWindow(probed->trackbars[slider].thumb.centre(), geometry);
  }

  // Drags the slider's handle, where the window reports it, to the drag's end, and waits until
  // the window shows the slider there.
  void dragToItsEnd(const harness::SliderDrag& drag) const {
    const std::optional<harness::Point> thumb = thumbOf(drag.slider);
    ASSERT_TRUE(thumb) << "the window reports no slider handles";
    ASSERT_TRUE(harness::dragHandleToEnd(display, window, *thumb, geometry, drag.end));
    const int end = drag.end == harness::SliderEnd::Right ? kHighestPosition : kLowestPosition;
    const std::optional<ProbedWindow> after = waitForPosition(drag.slider, end);
    ASSERT_TRUE(after && after->trackbars[drag.slider].position == end)
        << "the slider did not come to its end; the window's report:\n"
        << (after ? after->report : std::string("(none)"));
  }

  // Out of the sliders' way, so that none is painted as hovered.
  bool parkPointer() const {
    return support::runTool({"xdotool", "mousemove", "--window", std::to_string(window),
                             std::to_string(geometry.width + kParkOutside),
                             std::to_string(geometry.height + kParkOutside)},
                            display)
        .succeeded();
  }

  const std::string wine = environmentValue("SERVO_CAM_WINE", SERVO_CAM_WINE);
  const std::string program =
      environmentValue("SERVO_CAM_WINDOWS_PROGRAM", SERVO_CAM_WINDOWS_PROGRAM);
  const std::string windowProbe =
      environmentValue("SERVO_CAM_WINE_WINDOW_PROBE", SERVO_CAM_WINE_WINDOW_PROBE);
  const std::string prefix = environmentValue("WINEPREFIX", "");
  const std::string display = environmentValue("DISPLAY", "");
  support::PtyPair port;
  support::Process running;
  harness::WindowId window = 0;
  harness::WindowGeometry geometry;  // its final one
  bool managedWindow = false;
};

TEST_F(WineProgramTest, WithoutCom19PrintsTheThreeLinesAndExitsWith1) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(1));
  running.output().waitFor(kNoPortLines, kReadSlack);
  EXPECT_EQ(running.output().text(), kNoPortLines);
  EXPECT_EQ(running.errors().text().find(kNoFrameLine), std::string::npos)
      << "the capture loop ran although the port did not open";
}

// OpenCV sizes each slider's toolbar button to the window's width when the slider is made: made
// before the window had the picture's size, they would stay short beside an empty button.
TEST_F(WineProgramTest, OnCom19EachSliderSpansTheWindowInAButtonOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::optional<ProbedWindow> probed = probe();
  ASSERT_TRUE(probed);
  SCOPED_TRACE("the window's report:\n" + probed->report);
  EXPECT_EQ(probed->picture.width(), support::kAskedFrameWidth);
  EXPECT_EQ(probed->picture.height(), support::kAskedFrameHeight);
  EXPECT_TRUE(probed->toolbar.bottom <= probed->picture.top ||
              probed->toolbar.top >= probed->picture.bottom)
      << "the sliders lie on the picture";

  ASSERT_EQ(probed->trackbars.size(), harness::kSliderCount);
  ASSERT_EQ(probed->buttons.size(), harness::kSliderCount) << "a button holds no slider";
  for (std::size_t slider = 0; slider < harness::kSliderCount; ++slider) {
    const ProbedTrackbar& bar = probed->trackbars[slider];
    const ProbedButton& button = probed->buttons[slider];
    SCOPED_TRACE(kFreshLabels[slider]);
    EXPECT_EQ(bar.label, kFreshLabels[slider]);
    EXPECT_EQ(bar.lowest, kLowestPosition);
    EXPECT_EQ(bar.highest, kHighestPosition);
    EXPECT_EQ(bar.position, kLowestPosition);
    EXPECT_EQ(bar.button, button.index) << "the sliders are not in the buttons' order";
    EXPECT_TRUE(button.place.contains(bar.place))
        << "slider " << bar.place << " out of its button " << button.place;
    EXPECT_EQ(button.place.left, probed->toolbar.left);
    EXPECT_EQ(button.place.right, probed->toolbar.right) << "the button does not span the window";
    EXPECT_EQ(bar.place.right, button.place.right) << "the slider does not span its button";
  }
  EXPECT_LE(probed->buttons[0].place.bottom, probed->buttons[1].place.top)
      << "the buttons share a row";

  if (HasFailure()) {
    const std::string screenshot =
        ::testing::TempDir() + "servo-cam-wine-window-" + std::to_string(::getpid()) + ".png";
    if (parkPointer() && harness::saveScreenshot(display, window, screenshot)) {
      ADD_FAILURE() << "see " << screenshot;
    }
  }
  ASSERT_TRUE(harness::pressKey(display, window, "Escape"));
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(0));
}

TEST_F(WineProgramTest, OnCom19TheSlidersSendPacedFramesUntilEscape) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::optional<termios> line = lineSettings(port.slavePath());
  ASSERT_TRUE(line) << "cannot read the line settings of " << port.slavePath();
  const std::optional<LineSpeeds> speeds = lineSpeeds(port.slavePath());
  ASSERT_TRUE(speeds) << "cannot read the line speeds of " << port.slavePath();
  EXPECT_EQ(speeds->output, 9600u);
  EXPECT_EQ(line->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line->c_cflag & PARENB, 0u) << "parity on";
  EXPECT_EQ(line->c_cflag & CSTOPB, 0u) << "two stop bits";
  EXPECT_EQ(line->c_oflag & OPOST, 0u) << "output processing would alter bytes";
  EXPECT_EQ(port.far().text(), "") << "bytes reached COM19 before any slider moved";

  std::vector<ReceivedFrame> frames;
  for (const harness::SliderDrag& drag : harness::kSliderDrags) {
    SCOPED_TRACE(drag.name);
    ASSERT_NO_FATAL_FAILURE(dragToItsEnd(drag));
    const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, frames.size(), frames);
    EXPECT_TRUE(sent.ok) << sent.reason;
  }
  const harness::Outcome paced = harness::checkFramePacing(frames, kFramePause - kTimerSlack);
  EXPECT_TRUE(paced.ok) << paced.reason;

  const std::string sentBeforeEscape = port.far().text();
  ASSERT_TRUE(harness::pressKey(display, window, "Escape"));
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(0))
      << "stderr: " << running.errors().text();
  EXPECT_EQ(running.output().text(), kTryLine + kOkLine);
  EXPECT_EQ(harness::occurrences(running.errors().text(), kNoFrameLine), 1u);
  port.far().waitForEnd(harness::kQuietAfterDrag);
  EXPECT_EQ(port.far().text(), sentBeforeEscape) << "bytes were sent after Escape";
}

// A device that stops reading: COM19's buffer is full before the program starts. Every frame's
// write times out, so the drag ends and Escape ends the program; the bound allows for the 2 s a
// Wine process with a window takes to end.
constexpr Milliseconds kEndWhileHeld(10000);

TEST_F(WineProgramTest, OnACom19ThatNeverReadsADragAndEscapeStillEndIt) {
  ASSERT_TRUE(port.isOpen());
  const std::size_t filled = support::fillLine(port);
  ASSERT_GT(filled, 0u);
  ASSERT_NO_FATAL_FAILURE(startConnected(false));
  const std::optional<harness::Point> thumb = thumbOf(0);
  ASSERT_TRUE(thumb) << "the window reports no slider handles";

  const Clock::time_point dragAt = Clock::now();
  ASSERT_TRUE(
      harness::dragHandleToEnd(display, window, *thumb, geometry, harness::SliderEnd::Right));
  const Clock::time_point escapeAt = Clock::now();
  ASSERT_TRUE(harness::pressKey(display, window, "Escape"));
  const std::optional<int> status = running.waitForExit(kEndWhileHeld);
  const Clock::time_point endedAt = Clock::now();
  EXPECT_EQ(status, std::optional<int>(0))
      << "Escape did not end the program while COM19 was held; stderr: " << running.errors().text();
  std::printf("held COM19: drag %lld ms, Escape to exit %lld ms\n",
              static_cast<long long>(millisecondsBetween(dragAt, escapeAt).count()),
              static_cast<long long>(millisecondsBetween(escapeAt, endedAt).count()));
  EXPECT_EQ(running.output().text(), kTryLine + kOkLine) << "a failed write printed";

  // Read at last: the filling (or what a purge left of it), and no byte of a frame.
  const support::Bytes received = port.drainMaster(Milliseconds(200));
  EXPECT_LE(received.size(), filled);
  EXPECT_EQ(received, support::Bytes(received.size(), support::kFillByte))
      << "a frame that timed out went out later";
}

// Keys typed 5 ms apart with trackbar A focused: its move pauses the loop 100 ms, and the keys
// after it come in that pause. Escape among them ends the program.
TEST_F(WineProgramTest, EscapeAmongOtherKeysEndsIt) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::optional<harness::Point> thumb = thumbOf(0);
  ASSERT_TRUE(thumb) << "the window reports no slider handles";
  ASSERT_TRUE(harness::dragMouse(display, window, *thumb, {*thumb}));  // a click: focus only

  ASSERT_TRUE(harness::pressKeys(display, window, {"Right", "Escape", "a"}, Milliseconds(5)));
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(0))
      << "Escape was lost among the other keys; stderr: " << running.errors().text();
  EXPECT_EQ(running.output().text(), kTryLine + kOkLine);
}

// The window manager's close, which Wine passes to the window as the close button's: the
// program ends as on Escape.
TEST_F(WineProgramTest, ClosingTheWindowEndsItAsEscapeDoes) {
  harness::WindowManager manager;
  if (const harness::Outcome started = manager.start(display); !started.ok) {
    GTEST_SKIP() << "no window manager: " << started.reason;
  }
  ASSERT_NO_FATAL_FAILURE(startConnected(true, true));

  ASSERT_TRUE(harness::closeWindow(display, window));
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(0))
      << "the program ran on after its window was closed; stderr: " << running.errors().text();
  EXPECT_EQ(running.output().text(), kTryLine + kOkLine);
  EXPECT_TRUE(port.far().waitForEnd(kExitTimeout)) << "COM19 was not closed";
  EXPECT_EQ(port.far().text(), "");
}

// COM19's device unplugged (its terminal hangs up, its name goes) and plugged back under the
// same name: servo-cam says so on stderr, and once the port is open again and settled the new
// device gets A's position, the only slider moved, then later moves as before.
TEST_F(WineProgramTest, OnACom19ThatGoesAndComesBackTheMovedSlidersPositionIsSentAgain) {
  const std::string lostLine = "[!] COM-port 19 lost; opening it again every second\r\n";
  const std::string backLine = "[i] COM-port 19 back\r\n";
  auto device = std::make_unique<support::PtyPair>();
  ASSERT_NO_FATAL_FAILURE(startConnectedTo(*device, true));
  const harness::SliderDrag& aToTheRight = harness::kSliderDrags[0];
  const harness::SliderDrag& fToTheRight = harness::kSliderDrags[2];
  ASSERT_NO_FATAL_FAILURE(dragToItsEnd(aToTheRight));
  std::vector<ReceivedFrame> frames;
  const harness::Outcome sent = harness::awaitDragFrames(device->far(), aToTheRight, 0, frames);
  ASSERT_TRUE(sent.ok) << sent.reason;

  // Unplugged: every descriptor of the far end closes, and the name goes.
  device.reset();
  unmapPort();
  ASSERT_TRUE(running.errors().waitFor(lostLine, kStartTimeout))
      << "stderr: " << running.errors().text();

  device = std::make_unique<support::PtyPair>();
  ASSERT_TRUE(device->isOpen());
  device->startReading();
  ASSERT_EQ(::symlink(device->slavePath().c_str(), portLink().c_str()), 0) << portLink();
  ASSERT_TRUE(running.errors().waitFor(backLine, kStartTimeout))
      << "stderr: " << running.errors().text();
  // A's position alone: F, never moved, stays unsent, as at start.
  const std::string positions = {static_cast<char>(kCommandA), 0x34, 0x01};
  ASSERT_TRUE(device->far().waitForText(
      [&](const std::string& text) { return text.size() >= positions.size(); }, kStartTimeout));
  ASSERT_TRUE(device->far().waitForQuiet(harness::kQuietAfterDrag, kStartTimeout));
  EXPECT_EQ(device->far().text(), positions) << "not A's position alone";
  device->closeSlave();

  ASSERT_NO_FATAL_FAILURE(dragToItsEnd(fToTheRight));
  frames.clear();
  const harness::Outcome later = harness::awaitDragFrames(device->far(), fToTheRight, 1, frames);
  EXPECT_TRUE(later.ok) << later.reason;

  ASSERT_TRUE(harness::pressKey(display, window, "Escape"));
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(0))
      << "stderr: " << running.errors().text();
  EXPECT_EQ(running.output().text(), kTryLine + kOkLine) << "stdout changed";
  EXPECT_EQ(harness::occurrences(running.errors().text(), lostLine), 1u);
  EXPECT_EQ(harness::occurrences(running.errors().text(), backLine), 1u);
}

}  // namespace
