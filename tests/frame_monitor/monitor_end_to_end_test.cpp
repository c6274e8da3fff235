// servo-cam with servo-cam-monitor on the far end of its port, on a virtual
// display, the sliders dragged with the mouse: what the monitor prints is what
// the program sent. Once through the test harness, once through the script a
// newcomer runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using harness::Clock;
using harness::Milliseconds;

constexpr const char* kPtyPrefix = "pseudo-terminal for the program: ";
constexpr const char* kOkLine = "[i] ok\n";
constexpr const char* kNoFrameLine = "[!] camera 0 delivered no frame\n";
constexpr const char* kWindowPattern = "^capture$";
constexpr Milliseconds kStartTimeout(20000);
constexpr Milliseconds kExitTimeout(15000);
// Frames leave at least 100 ms apart, so this much silence means a drag is over.
constexpr Milliseconds kQuietAfterDrag(600);
constexpr Milliseconds kDragTimeout(10000);
constexpr int kSliderMax = 180;
constexpr int kDragSteps = 6;
constexpr int kPastWindowEdge = 40;
constexpr int kIntoHandle = 6;
constexpr uid_t kUnprivilegedUser = 65534;  // nobody
// No camera exists here; probing USB for one through libgphoto2 only leaks inside it.
constexpr const char* kNoCameraProbe = "OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0";

struct MonitorFrameLine {
  char channel = 0;
  int value = 0;
};

// Every frame line in the text; other lines are counted in `others` when
// they look like monitor output (damage) and skipped otherwise.
std::vector<MonitorFrameLine> frameLines(const std::string& text, int* damaged = nullptr) {
  static const std::regex frame(R"(^ *\d+\.\d{3} s  ([AF]) \(pin ([78])\)  value (\d+)  \[)");
  static const std::regex damage(R"(^ *\d+\.\d{3} s  damaged: )");
  std::vector<MonitorFrameLine> lines;
  std::istringstream input(text);
  std::string line;
  while (std::getline(input, line)) {
    std::smatch match;
    if (std::regex_search(line, match, frame)) {
      const char channel = match[1].str()[0];
      EXPECT_EQ(match[2].str(), channel == 'A' ? "7" : "8") << line;
      lines.push_back({channel, std::stoi(match[3].str())});
    } else if (damaged != nullptr && std::regex_search(line, damage)) {
      ++*damaged;
    }
  }
  return lines;
}

// Where a slider's groove lies in a screenshot taken with both sliders at 0:
// Qt draws it as a long white run with the handle just left of it.
struct SliderTrack {
  int y = 0;
  int firstWhite = 0;
  int lastWhite = 0;
};

std::pair<int, int> longestWhiteRun(const cv::Mat& image, int y) {
  std::pair<int, int> best{0, -1};
  int start = -1;
  for (int x = 0; x <= image.cols; ++x) {
    const cv::Vec3b* pixel = x < image.cols ? &image.at<cv::Vec3b>(y, x) : nullptr;
    const bool white = pixel && (*pixel)[0] >= 250 && (*pixel)[1] >= 250 && (*pixel)[2] >= 250;
    if (white && start < 0) {
      start = x;
    } else if (!white && start >= 0) {
      if (x - 1 - start > best.second - best.first) {
        best = {start, x - 1};
      }
      start = -1;
    }
  }
  return best;
}

// Bands of rows more than half white, top to bottom: slider A, then F.
std::vector<SliderTrack> sliderTracks(const std::string& display, harness::WindowId window) {
  const std::string path =
      ::testing::TempDir() + "monitor-e2e-" + std::to_string(::getpid()) + ".png";
  if (!harness::saveScreenshot(display, window, path)) {
    return {};
  }
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  ::unlink(path.c_str());
  std::vector<SliderTrack> tracks;
  int bandStart = -1;
  for (int y = 0; y <= image.rows; ++y) {
    bool groove = false;
    if (y < image.rows) {
      const auto run = longestWhiteRun(image, y);
      groove = run.second - run.first + 1 > image.cols / 2;
    }
    if (groove && bandStart < 0) {
      bandStart = y;
    } else if (!groove && bandStart >= 0) {
      const int middle = (bandStart + y - 1) / 2;
      const auto run = longestWhiteRun(image, middle);
      tracks.push_back({middle, run.first, run.second});
      bandStart = -1;
    }
  }
  return tracks;
}

struct Drag {
  char channel;
  bool toRightEnd;
  int finalValue;
};

// The handle rests at the end it was last dragged to; drag it past the other
// end of the window.
bool dragSlider(const std::string& display, harness::WindowId window, const SliderTrack& track,
                const harness::WindowGeometry& geometry, bool toRightEnd) {
  const harness::Point from{(toRightEnd ? track.firstWhite : track.lastWhite) - kIntoHandle,
                            track.y};
  const int targetX = toRightEnd ? geometry.width + kPastWindowEdge : 0;
  std::vector<harness::Point> path;
  for (int step = 1; step <= kDragSteps; ++step) {
    path.push_back({from.x + (targetX - from.x) * step / kDragSteps, track.y});
  }
  return harness::dragMouse(display, window, from, path);
}

// Waits until the text has stopped growing for a while, then returns it.
std::string textOnceQuiet(const harness::TimedReader& reader) {
  const Clock::time_point deadline = Clock::now() + kDragTimeout;
  std::string text = reader.text();
  Clock::time_point changedAt = Clock::now();
  while (Clock::now() < deadline && Clock::now() - changedAt < kQuietAfterDrag) {
    std::this_thread::sleep_for(kQuietAfterDrag / 6);
    const std::string now = reader.text();
    if (now != text) {
      text = now;
      changedAt = Clock::now();
    }
  }
  return text;
}

// Skips the test when the virtual display or its tools are missing.
class OnVirtualDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "import"}) {
      if (const harness::Outcome available = harness::toolAvailable(tool); !available.ok) {
        GTEST_SKIP() << available.reason;
      }
    }
    if (const harness::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
  }

  void findWindow() {
    const auto found = harness::waitForWindow(display.name(), kWindowPattern, kStartTimeout);
    ASSERT_TRUE(found) << "no window \"capture\" appeared";
    window = *found;
    const auto size = harness::windowGeometry(display.name(), window);
    ASSERT_TRUE(size);
    geometry = *size;
    tracks = sliderTracks(display.name(), window);
    ASSERT_EQ(tracks.size(), 2u) << "cannot find the two sliders in a screenshot";
  }

  // Drags each in turn; the monitor's output must gain lines of that channel
  // only, in the drag's direction, ending at the slider's end.
  void dragAndCheck(const harness::TimedReader& monitorOutput, const std::vector<Drag>& drags) {
    std::size_t linesBefore = 0;
    for (const Drag& drag : drags) {
      SCOPED_TRACE(::testing::Message() << "slider " << drag.channel << " to the "
                                        << (drag.toRightEnd ? "right" : "left") << " end");
      const SliderTrack& track = tracks[drag.channel == 'A' ? 0 : 1];
      ASSERT_TRUE(dragSlider(display.name(), window, track, geometry, drag.toRightEnd));
      int damaged = 0;
      const std::vector<MonitorFrameLine> lines =
          frameLines(textOnceQuiet(monitorOutput), &damaged);
      EXPECT_EQ(damaged, 0) << monitorOutput.text();
      ASSERT_GT(lines.size(), linesBefore) << "no monitor line for the drag";
      for (std::size_t i = linesBefore; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].channel, drag.channel) << "line " << i;
        if (i > linesBefore) {
          EXPECT_EQ(lines[i].value > lines[i - 1].value, drag.toRightEnd)
              << "values against the drag at line " << i;
        }
      }
      EXPECT_EQ(lines.back().value, drag.finalValue);
      linesBefore = lines.size();
    }
  }

  bool pressEscape() { return harness::pressKey(display.name(), window, "Escape"); }

  harness::VirtualDisplay display;
  harness::WindowId window = 0;
  harness::WindowGeometry geometry;
  std::vector<SliderTrack> tracks;
};

const std::vector<Drag> kDrags = {
    {'A', true, kSliderMax}, {'F', true, kSliderMax}, {'A', false, 0}};

TEST_F(OnVirtualDisplay, MonitorShowsEachSliderMoveAndEndsWithTheProgram) {
  if (const harness::Outcome supported = harness::privateDevSupported(); !supported.ok) {
    GTEST_SKIP() << supported.reason;
  }
  harness::Process monitor;
  harness::ProcessOptions monitorOptions;
  monitorOptions.command = {SERVO_CAM_MONITOR_PATH};
  ASSERT_TRUE(monitor.start(monitorOptions).ok);
  ASSERT_TRUE(monitor.output().waitFor("\n", kStartTimeout)) << monitor.errors().text();
  const std::string first = monitor.output().text();
  ASSERT_EQ(first.rfind(kPtyPrefix, 0), 0u) << first;
  const std::string slavePath = first.substr(std::string(kPtyPrefix).size(),
                                             first.find('\n') - std::string(kPtyPrefix).size());

  harness::Process program;
  harness::ProcessOptions programOptions;
  programOptions.command = {SERVO_CAM_PATH};
  programOptions.display = display.name();
  programOptions.environment = {"QT_QPA_PLATFORM=xcb", kNoCameraProbe};
  programOptions.privateDev = true;
  programOptions.serialDevice = slavePath;
  const harness::Outcome started = program.start(programOptions);
  ASSERT_TRUE(started.ok) << started.reason;
  ASSERT_TRUE(program.output().waitFor(kOkLine, kStartTimeout)) << program.output().text();
  ASSERT_NO_FATAL_FAILURE(findWindow());
  ASSERT_TRUE(program.errors().waitFor(kNoFrameLine, kStartTimeout)) << program.errors().text();
  EXPECT_EQ(monitor.output().text(), first) << "a line before any slider moved";

  ASSERT_NO_FATAL_FAILURE(dragAndCheck(monitor.output(), kDrags));

  ASSERT_TRUE(pressEscape());
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0)) << program.errors().text();
  EXPECT_EQ(monitor.waitForExit(kExitTimeout), std::optional<int>(0))
      << "the monitor did not end with the program";
}

// try-virtual-device.sh as root (an overlay on /dev) and as an ordinary user
// (a user namespace with a /dev made of binds).
struct ScriptRun {
  const char* name;
  bool asUnprivilegedUser;
};

void PrintTo(const ScriptRun& run, std::ostream* out) { *out << run.name; }

class VirtualDeviceScript : public OnVirtualDisplay,
                            public ::testing::WithParamInterface<ScriptRun> {};

std::vector<std::string> asUnprivileged(std::vector<std::string> command) {
  const std::string id = std::to_string(kUnprivilegedUser);
  command.insert(command.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                   "env", "HOME=/tmp"});
  return command;
}

// Why an ordinary user cannot run the script here, if it cannot.
std::string unprivilegedRunBlocked() {
  if (::geteuid() != 0) {
    return "needs root to switch to an ordinary user";
  }
  if (!harness::toolAvailable("setpriv").ok || !harness::toolAvailable("unshare").ok) {
    return "setpriv or unshare is not installed";
  }
  const auto reachable =
      harness::runTool(asUnprivileged({"sh", "-c",
                                       std::string("test -x ") + SERVO_CAM_PATH + " && test -x " +
                                           SERVO_CAM_MONITOR_PATH + " && unshare -r -m true"}));
  if (!reachable.succeeded()) {
    return "an ordinary user cannot reach the built programs or make a user namespace here";
  }
  return {};
}

TEST_P(VirtualDeviceScript, ShowsTheFramesAndEndsWithTheProgram) {
  std::vector<std::string> command = {"bash", TRY_VIRTUAL_DEVICE_SCRIPT, SERVO_CAM_PATH,
                                      SERVO_CAM_MONITOR_PATH};
  if (GetParam().asUnprivilegedUser) {
    if (const std::string blocked = unprivilegedRunBlocked(); !blocked.empty()) {
      GTEST_SKIP() << blocked;
    }
    command = asUnprivileged(command);
  } else if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for the overlay on /dev";
  }
  harness::Process script;
  harness::ProcessOptions options;
  options.command = command;
  options.display = display.name();
  options.environment = {"QT_QPA_PLATFORM=xcb", kNoCameraProbe};
  const harness::Outcome started = script.start(options);
  ASSERT_TRUE(started.ok) << started.reason;
  ASSERT_TRUE(script.output().waitFor(kOkLine, kStartTimeout))
      << script.output().text() << script.errors().text();
  ASSERT_NO_FATAL_FAILURE(findWindow());
  ASSERT_TRUE(script.errors().waitFor(kNoFrameLine, kStartTimeout)) << script.errors().text();
  EXPECT_TRUE(frameLines(script.output().text()).empty()) << "a line before any slider moved";

  ASSERT_NO_FATAL_FAILURE(dragAndCheck(script.output(), {{'F', true, kSliderMax}}));

  ASSERT_TRUE(pressEscape());
  EXPECT_EQ(script.waitForExit(kExitTimeout), std::optional<int>(0))
      << script.output().text() << script.errors().text();
  EXPECT_TRUE(script.output().waitForEnd(kExitTimeout)) << "something still holds its output";
}

INSTANTIATE_TEST_SUITE_P(Users, VirtualDeviceScript,
                         ::testing::Values(ScriptRun{"AsRoot", false},
                                           ScriptRun{"AsOrdinaryUser", true}),
                         [](const ::testing::TestParamInfo<ScriptRun>& info) {
                           return info.param.name;
                         });

}  // namespace
