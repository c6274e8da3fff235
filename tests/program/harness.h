// The program harness: servo-cam's window on a virtual display, on top of the test support
// library (tests/support: processes, private /dev, pseudo-terminals, timed readers).
//
// Pieces, each usable on its own:
//   VirtualDisplay  an Xvfb server on a free display (picked by Xvfb through -displayfd).
//   the window helpers  xdotool / ImageMagick calls on a display: wait for a window by name, read
//                   its geometry, focus it and press a key, drag with the mouse, save a
//                   screenshot, retake one until the window has painted what is looked for
//                   (screenshotUntil); windowToolsAvailable tells whether they can run.
//   servo-cam's window  what the program prints and how its window is named, how to run it on a
//                   virtual display (programOnDisplay), the time-outs for it; findSliderTracks
//                   locates the sliders' grooves in a screenshot (waitForSliderTracks takes one
//                   until both show) and dragSliderToEnd drags a handle to an end of its slider.
//   occurrences     counts a line in captured text.
//
// Typical end-to-end run:
//   VirtualDisplay display;        if (auto why = display.start(); !why.ok) GTEST_SKIP() << ...;
//   support::PtyPair port;         port.startReading();
//   support::Process program;      program.start(programOnDisplay(binary, display.name(),
//                                                                 port.slavePath()));
//   program.output().waitFor("[i] ok\n", ...); port.closeSlave();
//   auto window = waitForWindow(display.name(), "^capture$", ...); pressKey(...);
//   program.waitForExit(...);
// A far-end program that owns its own pty (a frame monitor) is run as a second Process without
// privateDev; the slave path it prints is then given as the serial device.
//
// Dragging the sliders: tracks = waitForSliderTracks(display, window, pngPath, kPaintTimeout);
//   dragSliderToEnd(display, window, tracks[0], SliderEnd::Right);
//   port.far().waitForQuiet(kQuietAfterDrag, kDragTimeout); then look at port.far().chunks().
#pragma once

#include <cstddef>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "channel_frame.h"
#include "child_process.h"
#include "deadline.h"
#include "outcome.h"

namespace harness {

using support::Clock;
using support::Milliseconds;
using support::Outcome;
using support::TimedChunk;
using support::TimedReader;

// Whether the window helpers' tools (xdotool, ImageMagick's import) are on PATH.
Outcome windowToolsAvailable();
// Why servo-cam cannot be run on a virtual display in a private /dev here; ok when it can.
Outcome servoCamRunnable();

// The test pictures' orientation marks: a red one and a blue one.
bool isRed(const cv::Vec3b& bgr);
bool isBlue(const cv::Vec3b& bgr);
// Centre of the pixels that pass the test, or nothing when there are none.
std::optional<cv::Point2d> centroid(const cv::Mat& image,
                                    const std::function<bool(const cv::Vec3b&)>& matches);

class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay() { stop(); }

  static constexpr int kDefaultWidth = 2560;
  static constexpr int kDefaultHeight = 1024;

  Outcome start(int width = kDefaultWidth, int height = kDefaultHeight);
  void stop();
  const std::string& name() const { return displayName; }  // ":N"
  int width() const { return screenWidth; }

 private:
  support::Process server;
  std::string displayName;
  int screenWidth = 0;
};

// A window manager (openbox) on a virtual display, for what only a window manager does: closing
// a window as its close button does.
class WindowManager {
 public:
  WindowManager() = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager() { manager.terminate(Milliseconds(2000)); }

  // Starts it on display and waits until it manages the screen; also fails when openbox or
  // wmctrl is missing.
  Outcome start(const std::string& display);

 private:
  support::Process manager;
};

using WindowId = unsigned long;

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Point {
  int x = 0;
  int y = 0;
};

// First visible window whose name matches the regular expression, polled until timeout.
std::optional<WindowId> waitForWindow(const std::string& display, const std::string& namePattern,
                                      Milliseconds timeout);
std::optional<WindowGeometry> windowGeometry(const std::string& display, WindowId window);
// Focuses the window (no window manager needed) and presses and releases key (an X keysym
// name such as "Escape" or "a").
bool pressKey(const std::string& display, WindowId window, const std::string& key);
// Focuses the window, then presses and releases each key in turn, pause apart.
bool pressKeys(const std::string& display, WindowId window, const std::vector<std::string>& keys,
               Milliseconds pause);
// Asks the window manager to close the window, as its close button does (wmctrl -c).
bool closeWindow(const std::string& display, WindowId window);
// Presses button 1 at from, moves through path with a short pause before each step, releases at
// the last point. Points are in window coordinates.
bool dragMouse(const std::string& display, WindowId window, Point from,
               const std::vector<Point>& path, Milliseconds stepPause = Milliseconds(30));
// Saves the window's contents as a PNG file.
bool saveScreenshot(const std::string& display, WindowId window, const std::string& pngPath);
// Screenshots the window into pngPath until shows accepts the image, again every timeout / 20
// while the window may still be painting, for up to timeout. Returns the last image read (BGR),
// accepted or not; empty when no screenshot could be taken. The file stays in pngPath.
cv::Mat screenshotUntil(const std::string& display, WindowId window, const std::string& pngPath,
                        Milliseconds timeout, const std::function<bool(const cv::Mat&)>& shows);

// ---------------------------------------------------------------- servo-cam's window

constexpr const char* kOkLine = "[i] ok\n";  // stdout, once the serial port is open
constexpr const char* kNoFrameLine = "[!] camera 0 delivered no frame\n";  // stderr, once
constexpr const char* kCaptureWindowPattern = "^capture$";
// For servo-cam on a virtual display: Qt's X11 platform, and no probing of USB for a camera
// through libgphoto2 (no camera exists there, and the probe only leaks inside it).
inline const std::vector<std::string> kProgramEnvironment = {"QT_QPA_PLATFORM=xcb",
                                                             "OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0"};
// How to run servo-cam (at binary) on display with kProgramEnvironment, in a private /dev whose
// /dev/ttyS18 links to serialDevice (absent when that is empty).
support::ProcessOptions programOnDisplay(const std::string& binary, const std::string& display,
                                         const std::string& serialDevice);
// For the program to connect and show its window, and to end once told to.
constexpr Milliseconds kStartTimeout(20000);
constexpr Milliseconds kExitTimeout(15000);
// For a freshly shown window to paint its contents.
constexpr Milliseconds kPaintTimeout(3000);
// Frames leave at least 100 ms apart, so this much silence means a drag is over.
constexpr Milliseconds kQuietAfterDrag(600);
constexpr Milliseconds kDragTimeout(10000);

constexpr int kSliderMax = kHighestPosition;  // both sliders run from 0 to this
constexpr std::size_t kSliderCount = 2;
// How far past a groove's end a drag to that end goes; the slider keeps the mouse while its
// button is down, so the drag may leave the window.
constexpr int kPastGrooveEnd = 40;
// How far past the window's right edge dragHandleToEnd takes a handle.
constexpr int kPastWindowEdge = 40;

// Where a slider's groove lies in a screenshot of the window with the slider's handle at either
// end: Qt draws the groove as a white bar a few rows tall; a handle at 0 lies just left of it, a
// handle at the maximum covers its right end.
struct SliderTrack {
  int y = 0;           // the middle row of the groove
  int firstWhite = 0;  // its first and last white column
  int lastWhite = 0;
};

// Grooves from top to bottom (slider A, then F), wherever the window puts them (under the
// picture on Qt, above or below it elsewhere): bands of a few rows each holding a long white
// run. A picture with white bars of that shape would be taken for grooves too.
std::vector<SliderTrack> findSliderTracks(const cv::Mat& image);
// The grooves in a screenshot of the window, retaken until kSliderCount show or timeout passes.
// pngPath is removed when they show, kept for a look otherwise.
std::vector<SliderTrack> waitForSliderTracks(const std::string& display, WindowId window,
                                             const std::string& pngPath, Milliseconds timeout);

enum class SliderEnd { Left, Right };

// Drags the slider's handle from where it rests, the end opposite to end, in a few steps along
// the groove to kPastGrooveEnd beyond the groove's end.
bool dragSliderToEnd(const std::string& display, WindowId window, const SliderTrack& track,
                     SliderEnd end);
// Clicks the handle of a slider at 0 without moving it, which gives that slider the keyboard
// focus, as a user's click does.
bool focusSlider(const std::string& display, WindowId window, const SliderTrack& track);
// Drags a handle found elsewhere, at the point handle (window coordinates), to past the window's
// right edge or to its left edge.
bool dragHandleToEnd(const std::string& display, WindowId window, Point handle,
                     const WindowGeometry& geometry, SliderEnd end);
// Drags a handle at the point handle in a few steps along its row to column targetX.
bool dragHandleTo(const std::string& display, WindowId window, Point handle, int targetX);

// ---------------------------------------------------------------- frames at the far end

struct ReceivedFrame {
  Clock::time_point at;  // when the read that completed it returned
  unsigned char command = 0;
  int value = 0;
};

// Splits what the far end received into channel frames with the monitor's decoder; fails on
// anything that is not whole frames of a known command with two 7-bit data bytes.
Outcome parseFrames(const std::vector<TimedChunk>& chunks, std::vector<ReceivedFrame>& frames);
// What a drag of one slider to one of its ends sends: frames for that slider only, their values
// moving the drag's way, the last one the end's value.
Outcome checkDragFrames(const std::vector<ReceivedFrame>& dragFrames, unsigned char command,
                        SliderEnd end);
// The drags the end-to-end tests make: each slider to its right end and back, A first.
struct SliderDrag {
  std::size_t slider;  // index into the grooves found, top to bottom
  SliderEnd end;
  unsigned char command;
  const char* name;
};
inline constexpr SliderDrag kSliderDrags[] = {
    {0, SliderEnd::Right, kCommandA, "slider A to the right end"},
    {0, SliderEnd::Left, kCommandA, "slider A to the left end"},
    {1, SliderEnd::Right, kCommandF, "slider F to the right end"},
    {1, SliderEnd::Left, kCommandF, "slider F to the left end"},
};
// Waits for the far end to go quiet after drag, then reads all it received into frames and
// checks those past the first framesBefore (the ones sent before the drag) with
// checkDragFrames.
Outcome awaitDragFrames(const TimedReader& far, const SliderDrag& drag, std::size_t framesBefore,
                        std::vector<ReceivedFrame>& frames);
// Fails on two frames closer together than gap.
Outcome checkFramePacing(const std::vector<ReceivedFrame>& frames, Milliseconds gap);

// Non-overlapping occurrences of needle in text.
std::size_t occurrences(const std::string& text, const std::string& needle);

}  // namespace harness
