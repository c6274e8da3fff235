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
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "harness.h"
#include "held_line.h"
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
const std::string kTryLine = "[i] try to open COM-port 19\r\n";
const std::string kOkLine = "[i] ok\r\n";
const std::string kNoPortLines =
    kTryLine +
    "ERROR: Handle was not attached. Reason: \\\\.\\COM19 not available.\r\n"
    "[!] Error open COM-port!\r\n";
constexpr const char* kNoFrameLine = "[!] camera 0 delivered no frame\r\n";

// What wine_window_probe.exe lists for the fresh window: label, range and position of each
// trackbar, top to bottom.
constexpr const char* kFreshTrackbars = "A: 0 0 180 0\r\nF: 0 0 180 0\r\n";

constexpr int kPortNumber = 19;
// A Wine process that made a window takes about 2 s to end after main returns.
constexpr Milliseconds kExitTimeout(20000);
constexpr Milliseconds kStartTimeout(30000);

constexpr unsigned char kWhiteFrom = 250;
// Wine draws a trackbar's groove as a white band this many rows high at most, in a grey outline.
constexpr int kMaxGrooveRows = 4;
constexpr int kMinGrooveLength = 100;  // a fresh trackbar's groove is about 160 pixels
// This far above a groove's middle row the thumb is the only white.
constexpr int kThumbProbeAbove = 4;
constexpr int kMinThumbWidth = 5;
constexpr int kMaxThumbWidth = 20;

std::string environmentValue(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

struct WhiteRun {
  int first = 0;
  int last = -1;
  int width() const { return last - first + 1; }
  int middle() const { return (first + last) / 2; }
};

std::vector<WhiteRun> whiteRuns(const cv::Mat& image, int y) {
  std::vector<WhiteRun> runs;
  for (int x = 0; x < image.cols; ++x) {
    const cv::Vec3b& pixel = image.at<cv::Vec3b>(y, x);
    const bool white = pixel[0] >= kWhiteFrom && pixel[1] >= kWhiteFrom && pixel[2] >= kWhiteFrom;
    if (!white) {
      continue;
    }
    if (runs.empty() || runs.back().last != x - 1) {
      runs.push_back({x, x});
    } else {
      runs.back().last = x;
    }
  }
  return runs;
}

WhiteRun longestRun(const std::vector<WhiteRun>& runs) {
  WhiteRun longest;
  for (const WhiteRun& run : runs) {
    if (run.width() > longest.width()) {
      longest = run;
    }
  }
  return longest;
}

struct Trackbar {
  int grooveY = 0;  // the groove's middle row
  WhiteRun groove;
};

// The thumb's middle column: the narrow white run just above the groove, over it.
std::optional<int> thumbColumn(const cv::Mat& image, const Trackbar& bar) {
  const int y = bar.grooveY - kThumbProbeAbove;
  if (y < 0) {
    return std::nullopt;
  }
  for (const WhiteRun& run : whiteRuns(image, y)) {
    const bool thumbWide = run.width() >= kMinThumbWidth && run.width() <= kMaxThumbWidth;
    const bool overGroove = run.last >= bar.groove.first - kMaxThumbWidth &&
                            run.first <= bar.groove.last + kMaxThumbWidth;
    if (thumbWide && overGroove) {
      return run.middle();
    }
  }
  return std::nullopt;
}

// Trackbars from top to bottom: thin bands of rows with a long white run, and a thumb on them
// (which the window's own white frame line has not). The trackbars keep their width when the
// window widens for a picture, so the run's length is not counted in the window's width.
std::vector<Trackbar> findTrackbars(const cv::Mat& image) {
  std::vector<Trackbar> bars;
  int bandStart = -1;
  for (int y = 0; y <= image.rows; ++y) {
    const bool groove =
        y < image.rows && longestRun(whiteRuns(image, y)).width() >= kMinGrooveLength;
    if (groove && bandStart < 0) {
      bandStart = y;
    } else if (!groove && bandStart >= 0) {
      const int middle = (bandStart + y - 1) / 2;
      const Trackbar bar{middle, longestRun(whiteRuns(image, middle))};
      if (y - bandStart <= kMaxGrooveRows && thumbColumn(image, bar)) {
        bars.push_back(bar);
      }
      bandStart = -1;
    }
  }
  return bars;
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

  std::string portLink() const { return prefix + "/dosdevices/com" + std::to_string(kPortNumber); }
  void unmapPort() const { ::unlink(portLink().c_str()); }

  void start() {
    support::ProcessOptions options;
    options.command = {wine, program};
    options.display = display;
    const harness::Outcome started = running.start(options);
    ASSERT_TRUE(started.ok) << started.reason;
  }

  // Starts the program with COM19 on a fresh pty; returns once it is connected and its loop
  // runs. The far end reads what arrives unless told not to.
  void startConnected(bool farEndReads = true) {
    ASSERT_TRUE(port.isOpen());
    if (farEndReads) {
      port.startReading();
    }
    ASSERT_EQ(::symlink(port.slavePath().c_str(), portLink().c_str()), 0) << portLink();
    ASSERT_NO_FATAL_FAILURE(start());

    const auto tryAt = running.output().waitFor(kTryLine, kStartTimeout);
    const auto okAt = running.output().waitFor(kTryLine + kOkLine, kStartTimeout);
    ASSERT_TRUE(tryAt && okAt) << "stdout: " << running.output().text();
    EXPECT_GE(millisecondsBetween(*tryAt, *okAt), kSettlePause - kReadSlack)
        << "the link must pause for the device's reset before reporting ok";
    port.closeSlave();
    const auto found =
        harness::waitForWindow(display, harness::kCaptureWindowPattern, kStartTimeout);
    ASSERT_TRUE(found) << "no window \"capture\" appeared";
    window = *found;
    ASSERT_TRUE(running.errors().waitFor(kNoFrameLine, kStartTimeout))
        << "the loop never ran; stderr: " << running.errors().text();
  }

  // A screenshot of the window and the trackbars in it, retaken until both show.
  struct TrackbarShot {
    cv::Mat image;
    std::vector<Trackbar> bars;
  };
  TrackbarShot waitForTrackbars(const std::string& pngPath) const {
    TrackbarShot shot;
    shot.image = harness::screenshotUntil(
        display, window, pngPath, harness::kPaintTimeout,
        [](const cv::Mat& image) { return findTrackbars(image).size() == harness::kSliderCount; });
    if (!shot.image.empty()) {
      shot.bars = findTrackbars(shot.image);
    }
    return shot;
  }

  std::optional<harness::Point> thumbOf(std::size_t slider, const std::string& pngPath) const {
    const TrackbarShot shot = waitForTrackbars(pngPath);
    if (shot.bars.size() != harness::kSliderCount) {
      return std::nullopt;
    }
    const std::optional<int> column = thumbColumn(shot.image, shot.bars[slider]);
    if (!column) {
      return std::nullopt;
    }
    return harness::Point{*column, shot.bars[slider].grooveY};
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
};

TEST_F(WineProgramTest, WithoutCom19PrintsTheThreeLinesAndExitsWith1) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(1));
  running.output().waitFor(kNoPortLines, kReadSlack);
  EXPECT_EQ(running.output().text(), kNoPortLines);
  EXPECT_EQ(running.errors().text().find(kNoFrameLine), std::string::npos)
      << "the capture loop ran although the port did not open";
}

TEST_F(WineProgramTest, OnCom19TheSlidersSendPacedFramesUntilEscape) {
  ASSERT_NO_FATAL_FAILURE(startConnected());
  const std::optional<termios> line = lineSettings(port.slavePath());
  ASSERT_TRUE(line) << "cannot read the line settings of " << port.slavePath();
  EXPECT_EQ(::cfgetospeed(&*line), static_cast<speed_t>(B9600));
  EXPECT_EQ(line->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line->c_cflag & PARENB, 0u) << "parity on";
  EXPECT_EQ(line->c_cflag & CSTOPB, 0u) << "two stop bits";
  EXPECT_EQ(line->c_oflag & OPOST, 0u) << "output processing would alter bytes";

  const auto geometry = harness::windowGeometry(display, window);
  ASSERT_TRUE(geometry);
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-wine-window-" + std::to_string(::getpid()) + ".png";
  ASSERT_EQ(waitForTrackbars(screenshot).bars.size(), harness::kSliderCount)
      << "trackbars in " << screenshot;
  if (::access(windowProbe.c_str(), R_OK) == 0) {
    const support::ToolResult listed = support::runTool({wine, windowProbe}, display);
    EXPECT_EQ(listed.output, kFreshTrackbars) << listed.errors;
  } else {
    ADD_FAILURE() << "no wine_window_probe.exe to name the trackbars (SERVO_CAM_WINE_WINDOW_PROBE)";
  }
  EXPECT_EQ(port.far().text(), "") << "bytes reached COM19 before any slider moved";

  std::vector<ReceivedFrame> frames;
  for (const harness::SliderDrag& drag : harness::kSliderDrags) {
    SCOPED_TRACE(drag.name);
    const std::optional<harness::Point> thumb = thumbOf(drag.slider, screenshot);
    ASSERT_TRUE(thumb) << "no thumb in " << screenshot;
    ASSERT_TRUE(harness::dragHandleToEnd(display, window, *thumb, *geometry, drag.end));
    const harness::Outcome sent = harness::awaitDragFrames(port.far(), drag, frames.size(), frames);
    EXPECT_TRUE(sent.ok) << sent.reason;
  }
  const harness::Outcome paced = harness::checkFramePacing(frames, kFramePause - kTimerSlack);
  EXPECT_TRUE(paced.ok) << paced.reason;
  ::unlink(screenshot.c_str());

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
  const auto geometry = harness::windowGeometry(display, window);
  ASSERT_TRUE(geometry);
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-wine-held-" + std::to_string(::getpid()) + ".png";
  const std::optional<harness::Point> thumb = thumbOf(0, screenshot);
  ASSERT_TRUE(thumb) << "no thumb in " << screenshot;
  ::unlink(screenshot.c_str());

  const Clock::time_point dragAt = Clock::now();
  ASSERT_TRUE(
      harness::dragHandleToEnd(display, window, *thumb, *geometry, harness::SliderEnd::Right));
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
  const std::string screenshot =
      ::testing::TempDir() + "servo-cam-wine-keys-" + std::to_string(::getpid()) + ".png";
  const std::optional<harness::Point> thumb = thumbOf(0, screenshot);
  ASSERT_TRUE(thumb) << "no thumb in " << screenshot;
  ::unlink(screenshot.c_str());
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
  ASSERT_NO_FATAL_FAILURE(startConnected());

  ASSERT_TRUE(harness::closeWindow(display, window));
  EXPECT_EQ(running.waitForExit(kExitTimeout), std::optional<int>(0))
      << "the program ran on after its window was closed; stderr: " << running.errors().text();
  EXPECT_EQ(running.output().text(), kTryLine + kOkLine);
  EXPECT_TRUE(port.far().waitForEnd(kExitTimeout)) << "COM19 was not closed";
  EXPECT_EQ(port.far().text(), "");
}

}  // namespace
