/*
 * Starts a virtual X display, drives the window of a program on it from outside through
 * command-line tools, and checks the frames that arrive at the far end of its serial line. The
 * display has to be started first, because its name is what the window manager and the window
 * helpers are given to find the screen. The helpers are free functions that share no state: a
 * window id from waitForWindow links one call to the next. For the sliders, a screenshot is turned
 * into groove positions, these into mouse drags, and the received bytes into frames whose values
 * must follow the drag. Failures come back as an Outcome, an empty optional, an empty result or
 * false, so callers have to check them.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <variant>

#include "frame_decoder.h"

namespace harness {

namespace {

constexpr Milliseconds kWindowPollInterval(50);
constexpr Milliseconds kDisplayStartTimeout(10000);
constexpr Milliseconds kStopGrace(2000);
constexpr int kScreenshotTries = 20;  // within a screenshotUntil time-out
constexpr unsigned char kWhiteFrom = 250;
// Qt draws the groove white in one release, in light greys framed by a darker grey line in
// another: either way a light neutral shade that is not the window's background.
constexpr unsigned char kGrooveFrom = 160;
constexpr int kMostShadeSpread = 8;  // between a neutral pixel's channels
constexpr int kSameShade = 2;        // between two pixels of one run
// Qt's groove is three to ten rows tall (with its frame up to 20) and, with no picture shown,
// about 65 columns long.
constexpr int kMinGrooveLength = 40;
constexpr int kMinGrooveRows = 4;
constexpr int kMaxGrooveRows = 20;
constexpr int kIntoHandle = 6;  // grab a handle this far left of the groove's end
constexpr int kDragSteps = 6;

// wmctrl -i and import are given the id in hexadecimal, while the xdotool calls use decimal.
// Window 4194307 becomes "0x400003".
std::string hexWindowId(WindowId window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", window);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- tools

Outcome windowToolsAvailable() {
  // Stops at the first tool that is missing, so the outcome returned names the reason for that one
  // only.
  for (const char* tool : {"xdotool", "import"}) {
    if (Outcome available = support::toolAvailable(tool); !available.ok) {
      return available;
    }
  }
  return {};
}

Outcome servoCamRunnable() {
  Outcome available = windowToolsAvailable();
  return available.ok ? support::privateDevSupported() : available;
}

// ---------------------------------------------------------------- pictures

bool isRed(const cv::Vec3b& bgr) { return bgr[2] > 150 && bgr[1] < 100 && bgr[0] < 100; }
// OpenCV keeps pixels as blue, green, red, so index 0 is blue here and index 2 is red.
bool isBlue(const cv::Vec3b& bgr) { return bgr[0] > 150 && bgr[1] < 100 && bgr[2] < 100; }

// Averages the coordinates of the matching pixels: matches at (2, 4) and (4, 4) give (3, 4). The
// image must have three 8-bit channels, since the pixels are read as cv::Vec3b.
std::optional<cv::Point2d> centroid(const cv::Mat& image,
                                    const std::function<bool(const cv::Vec3b&)>& matches) {
  cv::Point2d sum(0, 0);
  int count = 0;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      if (matches(image.at<cv::Vec3b>(y, x))) {
        sum += cv::Point2d(x, y);
        ++count;
      }
    }
  }
  // Also keeps the division below from dividing by zero.
  if (count == 0) {
    return std::nullopt;
  }
  return sum / count;
}

// ---------------------------------------------------------------- VirtualDisplay

Outcome VirtualDisplay::start(int width, int height,
                              const std::vector<std::string>& serverArguments) {
  if (Outcome available = support::toolAvailable("Xvfb"); !available.ok) {
    return available;
  }
  // Xvfb picks a free display number itself and writes it to this pipe, so no number has to be
  // guessed and runs side by side do not collide.
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
    return Outcome::failure("pipe failed");
  }
  support::ProcessOptions options;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // An X server normally resets when its last client disconnects. -noreset prevents that, which
  // matters here because each xdotool or import call is a client that connects and leaves again.
  options.command = {"Xvfb",      "-displayfd", std::to_string(support::kPassedDescriptor),
                     "-nolisten", "tcp",        "-noreset",
                     "-screen",   "0",          screen};
  options.command.insert(options.command.end(), serverArguments.begin(), serverArguments.end());
  // The server gets the write end. The parent closes its own copy right after the start, as
  // otherwise the read below would not see end of file if the server died before reporting.
  options.passDescriptor = displayPipe[1];
  const Outcome started = server.start(options);
  ::close(displayPipe[1]);
  if (!started.ok) {
    ::close(displayPipe[0]);
    return started;
  }

  std::string number;
  const support::Deadline deadline(kDisplayStartTimeout);
  // The newline marks the number as complete. A read could deliver only the "1" of "12\n", so the
  // pieces are collected until the newline is there or the deadline passes.
  while (number.find('\n') == std::string::npos && !deadline.passed()) {
    pollfd watched{displayPipe[0], POLLIN, 0};
    // A time-out and an interrupted poll both go back to the loop condition, where the deadline
    // decides whether to go on.
    if (::poll(&watched, 1, static_cast<int>(deadline.left().count())) <= 0) {
      continue;
    }
    char buffer[16];
    const ssize_t count = ::read(displayPipe[0], buffer, sizeof buffer);
    // End of file or a read error: no more digits will come, so the wait ends early and the
    // missing newline is reported as a failure below.
    if (count <= 0) {
      break;
    }
    number.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(displayPipe[0]);
  if (number.find('\n') == std::string::npos) {
    server.kill();
    return Outcome::failure("Xvfb did not report a display: " + server.errors().text());
  }
  // "99\n" becomes ":99", the form that X clients expect as a display name.
  displayName = ":" + number.substr(0, number.find('\n'));
  screenWidth = width;
  return {};
}

void VirtualDisplay::stop() {
  // SIGTERM lets Xvfb remove its lock file and socket.
  server.terminate(kStopGrace);
}

// ---------------------------------------------------------------- WindowManager

Outcome WindowManager::start(const std::string& display) {
  for (const char* tool : {"openbox", "wmctrl"}) {
    if (Outcome available = support::toolAvailable(tool); !available.ok) {
      return available;
    }
  }
  support::ProcessOptions options;
  options.command = {"openbox", "--sm-disable"};
  options.display = display;
  // If the wait below times out, the process is not ended here; the destructor terminates it.
  if (Outcome started = manager.start(options); !started.ok) {
    return started;
  }
  // wmctrl -m fails until a window manager has announced itself on the screen.
  if (!support::waitUntil(
          [&] {
            return support::runTool({"wmctrl", "-m"}, display).succeeded();
          },
          kDisplayStartTimeout, kWindowPollInterval)) {
    return Outcome::failure("openbox did not take the screen: " + manager.errors().text());
  }
  return {};
}

// ---------------------------------------------------------------- windows

std::optional<WindowId> waitForWindow(const std::string& display, const std::string& namePattern,
                                      Milliseconds timeout) {
  // Set from inside the polling lambda, so it stays empty when the time runs out and the result of
  // waitUntil need not be looked at.
  std::optional<WindowId> window;
  support::waitUntil(
      [&] {
        const support::ToolResult found = support::runTool(
            {"xdotool", "search", "--onlyvisible", "--name", namePattern}, display);
        if (found.succeeded() && !found.output.empty()) {
          // xdotool prints one id per line. std::stoul stops at the first character that is no
          // digit, so with several matches the first line is the one used.
          window = std::stoul(found.output);
        }
        return window.has_value();
      },
      timeout, kWindowPollInterval);
  return window;
}

// Reads the KEY=VALUE lines that --shell prints. "WIDTH=640" is split at the equals sign into the
// key WIDTH and the number 640; lines without an equals sign are skipped.
std::optional<WindowGeometry> windowGeometry(const std::string& display, WindowId window) {
  const support::ToolResult shell = support::runTool(
      {"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, display);
  if (!shell.succeeded()) {
    return std::nullopt;
  }
  std::map<std::string, int> values;
  std::stringstream lines(shell.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
  }
  // All four keys must be there, because operator[] below would otherwise quietly insert a 0 for a
  // missing one.
  for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"}) {
    if (values.find(key) == values.end()) {
      return std::nullopt;
    }
  }
  return WindowGeometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// Focus and key press go into one xdotool command: --sync waits for the focus to arrive before the
// key is sent, so the key does not go to another window.
bool pressKey(const std::string& display, WindowId window, const std::string& key) {
  return support::runTool({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", key},
                          display)
      .succeeded();
}

bool pressKeys(const std::string& display, WindowId window, const std::vector<std::string>& keys,
               Milliseconds pause) {
  std::vector<std::string> command = {"xdotool",
                                      "windowfocus",
                                      "--sync",
                                      std::to_string(window),
                                      "key",
                                      "--delay",
                                      std::to_string(pause.count())};
  command.insert(command.end(), keys.begin(), keys.end());
  return support::runTool(command, display).succeeded();
}

bool closeWindow(const std::string& display, WindowId window) {
  return support::runTool({"wmctrl", "-i", "-c", hexWindowId(window)}, display).succeeded();
}

// Builds a single xdotool command for the whole gesture, from button down to button up, so the
// pace of the steps does not depend on starting a process for each one.
bool dragMouse(const std::string& display, WindowId window, Point from,
               const std::vector<Point>& path, Milliseconds stepPause) {
  const std::string id = std::to_string(window);
  // xdotool's sleep takes seconds, so the default of 30 ms is passed as "0.030000".
  const std::string pause = std::to_string(stepPause.count() / 1000.0);
  std::vector<std::string> command = {
      "xdotool",   "mousemove", "--window", id, std::to_string(from.x), std::to_string(from.y),
      "mousedown", "1"};
  for (const Point& step : path) {
    command.insert(command.end(), {"sleep", pause, "mousemove", "--window", id,
                                   std::to_string(step.x), std::to_string(step.y)});
  }
  // The pause before the release gives the program time to handle the last move while the button
  // is still down.
  command.insert(command.end(), {"sleep", pause, "mouseup", "1"});
  return support::runTool(command, display).succeeded();
}

bool saveScreenshot(const std::string& display, WindowId window, const std::string& pngPath) {
  return support::runTool({"import", "-window", hexWindowId(window), "png:" + pngPath}, display)
      .succeeded();
}

cv::Mat screenshotUntil(const std::string& display, WindowId window, const std::string& pngPath,
                        Milliseconds timeout, const std::function<bool(const cv::Mat&)>& shows) {
  cv::Mat last;
  support::waitUntil(
      [&] {
        if (!saveScreenshot(display, window, pngPath)) {
          return false;
        }
        cv::Mat image = cv::imread(pngPath, cv::IMREAD_COLOR);
        if (image.empty()) {
          return false;
        }
        // Kept before it is judged, so that the caller gets the latest readable picture even if
        // none is accepted. A failed attempt leaves the previous one in place.
        last = image;
        return shows(last);
      },
      timeout, timeout / kScreenshotTries);
  // The poll interval is a fraction of the time-out: 3000 ms / 20 makes a try every 150 ms.
  return last;
}

// ---------------------------------------------------------------- servo-cam's window

support::ProcessOptions programOnDisplay(const std::string& binary, const std::string& display,
                                         const std::string& serialDevice) {
  support::ProcessOptions options;
  options.command = {binary};
  options.display = display;
  options.environment = kProgramEnvironment;
  options.privateDev = true;
  options.serialDevice = serialDevice;
  return options;
}

namespace {

bool isWhite(const cv::Vec3b& pixel) {
  return pixel[0] >= kWhiteFrom && pixel[1] >= kWhiteFrom && pixel[2] >= kWhiteFrom;
}

bool sameShade(const cv::Vec3b& a, const cv::Vec3b& b) {
  // Near-white pixels count as one shade even when they differ by more than kSameShade: 250 and
  // 255 in each channel match here, though they are 5 apart.
  if (isWhite(a) && isWhite(b)) {
    return true;
  }
  for (int channel = 0; channel < 3; ++channel) {
    if (std::abs(int(a[channel]) - int(b[channel])) > kSameShade) {
      return false;
    }
  }
  return true;
}

// Light, nearly grey and distinct from the background. On a background of 239 in each channel,
// (190, 190, 190) passes, while (200, 190, 190) fails because its channels spread by 10.
bool isGrooveShade(const cv::Vec3b& pixel, const cv::Vec3b& background) {
  const int least = std::min({pixel[0], pixel[1], pixel[2]});
  const int most = std::max({pixel[0], pixel[1], pixel[2]});
  return least >= kGrooveFrom && most - least <= kMostShadeSpread && !sameShade(pixel, background);
}

// The most common colour of the last row, below the last slider: the window's background.
cv::Vec3b backgroundOf(const cv::Mat& image) {
  // Counts exact colours, without the tolerance of sameShade. The image must have at least one
  // row; findSliderTracks returns early on an empty one.
  std::map<std::array<unsigned char, 3>, int> counts;
  std::pair<std::array<unsigned char, 3>, int> best{{0, 0, 0}, 0};
  for (int x = 0; x < image.cols; ++x) {
    const cv::Vec3b pixel = image.at<cv::Vec3b>(image.rows - 1, x);
    const std::array<unsigned char, 3> key{pixel[0], pixel[1], pixel[2]};
    // Only a strictly higher count replaces the best, so on a tie the colour that reached the
    // count first stays.
    if (++counts[key] > best.second) {
      best = {key, counts[key]};
    }
  }
  return {best.first[0], best.first[1], best.first[2]};
}

// The longest run of one groove shade in row y as [first, last]; {0, -1} when there is none.
std::pair<int, int> longestGrooveRun(const cv::Mat& image, int y, const cv::Vec3b& background) {
  std::pair<int, int> best{0, -1};
  int start = -1;
  // Goes one column past the end, so that a run touching the right edge is closed by the same code
  // as the others.
  for (int x = 0; x <= image.cols; ++x) {
    // Compares with the first pixel of the run, not with the neighbour, so a gradual change of
    // shade cannot stretch a run: from 200, a 202 continues it and a 203 ends it.
    const bool continues = x < image.cols && start >= 0 &&
                           sameShade(image.at<cv::Vec3b>(y, x), image.at<cv::Vec3b>(y, start));
    if (continues) {
      continue;
    }
    // Both sides are length minus one, which lets a run of a single pixel (0) beat the initial {0,
    // -1} (-1). Of equally long runs the leftmost is kept.
    if (start >= 0 && x - 1 - start > best.second - best.first) {
      best = {start, x - 1};
    }
    // The pixel that ended a run may itself begin the next one in another groove shade, so it is
    // tested here rather than skipped.
    start = x < image.cols && isGrooveShade(image.at<cv::Vec3b>(y, x), background) ? x : -1;
  }
  return best;
}

}  // namespace

// Groups neighbouring rows that hold a long enough groove run into bands and reports each band of
// a fitting height. Scanning downwards yields the tracks from top to bottom, the order that
// SliderDrag::slider relies on.
std::vector<SliderTrack> findSliderTracks(const cv::Mat& image) {
  std::vector<SliderTrack> tracks;
  if (image.empty()) {
    return tracks;
  }
  const cv::Vec3b background = backgroundOf(image);
  int bandStart = -1;
  // The extra row past the bottom counts as no groove and so closes a band that reaches the last
  // row. The check of y comes first, so no pixel is read there.
  for (int y = 0; y <= image.rows; ++y) {
    const bool groove = y < image.rows && [&] {
      const auto run = longestGrooveRun(image, y, background);
      return run.second - run.first + 1 >= kMinGrooveLength;
    }();
    if (groove && bandStart < 0) {
      bandStart = y;
    } else if (!groove && bandStart >= 0) {
      const int rows = y - bandStart;
      // Drops thin lines and large light areas. A band from row 500 to 505 ends at y = 506, has 6
      // rows and gives 502 as its middle.
      if (rows >= kMinGrooveRows && rows <= kMaxGrooveRows) {
        const int middle = (bandStart + y - 1) / 2;
        // The columns are measured again in the middle row, as rows at the band's edge may hold a
        // frame line with other ends.
        const auto run = longestGrooveRun(image, middle, background);
        tracks.push_back({middle, run.first, run.second});
      }
      bandStart = -1;
    }
  }
  return tracks;
}

std::vector<SliderTrack> waitForSliderTracks(const std::string& display, WindowId window,
                                             const std::string& pngPath, Milliseconds timeout) {
  const cv::Mat image = screenshotUntil(display, window, pngPath, timeout, [](const cv::Mat& shot) {
    return findSliderTracks(shot).size() == kSliderCount;
  });
  // The grooves are searched again because screenshotUntil also returns a picture that was not
  // accepted. The result can therefore hold more or fewer than kSliderCount tracks, and callers
  // must check its size before indexing.
  std::vector<SliderTrack> tracks =
      image.empty() ? std::vector<SliderTrack>{} : findSliderTracks(image);
  if (tracks.size() == kSliderCount) {
    ::unlink(pngPath.c_str());
  }
  return tracks;
}

bool dragSliderToEnd(const std::string& display, WindowId window, const SliderTrack& track,
                     SliderEnd end) {
  const bool toRight = end == SliderEnd::Right;
  // The handle is taken to rest at the opposite end. For a groove from column 100 to 200, a drag
  // to the right starts at 94 and aims for 240; one to the left starts at 194 and aims for 60.
  const Point from{(toRight ? track.firstWhite : track.lastWhite) - kIntoHandle, track.y};
  const int targetX =
      toRight ? track.lastWhite + kPastGrooveEnd : track.firstWhite - kPastGrooveEnd;
  return dragHandleTo(display, window, from, targetX);
}

bool focusSlider(const std::string& display, WindowId window, const SliderTrack& track) {
  const Point handle{track.firstWhite - kIntoHandle, track.y};
  // A path made only of the starting point turns the drag into a click. It has to begin at
  // position 0, where the handle lies just left of the groove.
  return dragMouse(display, window, handle, {handle});
}

bool dragHandleToEnd(const std::string& display, WindowId window, Point handle,
                     const WindowGeometry& geometry, SliderEnd end) {
  // Needs no groove, only the window's width: in a window 640 wide, a drag to the right aims for
  // column 680.
  const int targetX = end == SliderEnd::Right ? geometry.width + kPastWindowEdge : 0;
  return dragHandleTo(display, window, handle, targetX);
}

bool dragHandleTo(const std::string& display, WindowId window, Point handle, int targetX) {
  std::vector<Point> path;
  for (int step = 1; step <= kDragSteps; ++step) {
    // Multiplying before dividing makes the last step land exactly on targetX. From 94 to 240 the
    // steps are 118, 142, 167, 191, 215 and 240. The difference may be negative, for a drag to the
    // left.
    path.push_back({handle.x + (targetX - handle.x) * step / kDragSteps, handle.y});
  }
  return dragMouse(display, window, handle, path);
}

// Appends to frames without clearing it, and on failure leaves the frames decoded so far in it.
Outcome parseFrames(const std::vector<TimedChunk>& chunks, std::vector<ReceivedFrame>& frames) {
  FrameDecoder decoder;
  std::size_t offset = 0;
  for (const TimedChunk& chunk : chunks) {
    // Stricter than decoding the joined stream: each single read must have a length that is a
    // multiple of a frame, so a frame split over two reads fails.
    if (chunk.bytes.size() % kFrameLength != 0) {
      return Outcome::failure("a read of " + std::to_string(chunk.bytes.size()) +
                              " bytes is not whole frames");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(chunk.bytes.data());
    for (const DecodedEvent& event : decoder.feed(data, chunk.bytes.size())) {
      if (const auto* frame = std::get_if<DecodedFrame>(&event)) {
        // Frames that arrived in one read share that read's time, which checkFramePacing then sees
        // as 0 ms apart.
        frames.push_back({chunk.at, frame->bytes[0], frame->value});
        continue;
      }
      const auto& damage = std::get<DamagedBytes>(event);
      std::ostringstream why;
      // The offset is where the read starts in the whole stream, not where the damaged bytes lie
      // within it.
      why << "malformed frame in the read at byte " << offset << ": " << damageName(damage.kind)
          << std::hex;
      for (unsigned char byte : damage.bytes) {
        // Without the cast the stream would print the byte as a character instead of a hexadecimal
        // number.
        why << " " << int(byte);
      }
      return Outcome::failure(why.str());
    }
    offset += chunk.bytes.size();
  }
  if (decoder.finish()) {
    return Outcome::failure("the bytes end inside a frame");
  }
  return {};
}

Outcome checkDragFrames(const std::vector<ReceivedFrame>& dragFrames, unsigned char command,
                        SliderEnd end) {
  // Must come before the other checks, since back() below needs at least one frame.
  if (dragFrames.empty()) {
    return Outcome::failure("the drag sent nothing");
  }
  for (const ReceivedFrame& frame : dragFrames) {
    if (frame.command != command) {
      return Outcome::failure("a frame for the other slider");
    }
  }
  const bool rising = end == SliderEnd::Right;
  // std::is_sorted accepts equal neighbours, so a repeated value passes: 0, 5, 5, 9 is fine for a
  // drag to the right, 0, 5, 4 is not.
  const bool withTheDrag = std::is_sorted(dragFrames.begin(), dragFrames.end(),
                                          [rising](const ReceivedFrame& a, const ReceivedFrame& b) {
                                            return rising ? a.value < b.value : a.value > b.value;
                                          });
  if (!withTheDrag) {
    return Outcome::failure("values went against the drag");
  }
  const int endValue = rising ? kSliderMax : kLowestPosition;
  if (dragFrames.back().value != endValue) {
    return Outcome::failure("the last value is " + std::to_string(dragFrames.back().value) +
                            ", not " + std::to_string(endValue));
  }
  return {};
}

Outcome awaitDragFrames(const TimedReader& far, const SliderDrag& drag, std::size_t framesBefore,
                        std::vector<ReceivedFrame>& frames) {
  // Frames still come for a while after the button is released.
  far.waitForQuiet(kQuietAfterDrag, kDragTimeout);
  // parseFrames appends, and the chunks hold everything since reading began, so frames from an
  // earlier call have to go first or they would be counted twice.
  frames.clear();
  if (Outcome parsed = parseFrames(far.chunks(), frames); !parsed.ok) {
    return parsed;
  }
  // Keeps the iterator below within the vector when fewer frames came than expected. The drag's
  // list is then empty and is reported as having sent nothing.
  const std::size_t firstNew = std::min(framesBefore, frames.size());
  const std::vector<ReceivedFrame> dragFrames(
      frames.begin() + static_cast<std::ptrdiff_t>(firstNew), frames.end());
  return checkDragFrames(dragFrames, drag.command, drag.end);
}

Outcome checkFramePacing(const std::vector<ReceivedFrame>& frames, Milliseconds gap) {
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // The cast cuts off fractions of a millisecond, so 99.9 ms counts as 99 and fails a gap of
    // 100. With fewer than two frames there is nothing to compare and the check passes.
    const auto apart = std::chrono::duration_cast<Milliseconds>(frames[i].at - frames[i - 1].at);
    if (apart < gap) {
      return Outcome::failure("frames " + std::to_string(i - 1) + " and " + std::to_string(i) +
                              " came " + std::to_string(apart.count()) + " ms apart");
    }
  }
  return {};
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // Continues after the whole match, so "aa" is found twice in "aaaa", not three times. The needle
  // must not be empty, as its length is what moves the search on.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace harness
