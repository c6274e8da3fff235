// servo-cam with servo-cam-monitor on the far end of its port, on a virtual
// display, the sliders dragged with the mouse: what the monitor prints is what
// the program sent. Once through the test harness, once through the script a
// newcomer runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::kExitTimeout;
using harness::kNoFrameLine;
using harness::kOkLine;
using harness::kSliderMax;
using harness::kStartTimeout;
using harness::SliderEnd;

// The monitor's first line is this text followed by the path of the slave that the program is to
// open.
constexpr const char* kPtyPrefix = "pseudo-terminal for the program: ";
constexpr uid_t kUnprivilegedUser = 65534;  // nobody

struct MonitorFrameLine {
  char channel = 0;
  int value = 0;
};

// Every frame line in the text; damage lines are counted in `damaged` when
// it is given, and other lines skipped.
std::vector<MonitorFrameLine> frameLines(const std::string& text, int* damaged = nullptr) {
  // Static, so that each pattern is compiled once. The groups are channel, pin and value: "0.512 s
  // A (pin 7)  value 90  [" gives {'A', 90}. The match stops at the bracket, so the frame's bytes
  // are not compared here.
  static const std::regex frame(R"(^ *\d+\.\d{3} s  ([AF]) \(pin ([78])\)  value (\d+)  \[)");
  static const std::regex damage(R"(^ *\d+\.\d{3} s  damaged: )");
  std::vector<MonitorFrameLine> lines;
  std::istringstream input(text);
  std::string line;
  while (std::getline(input, line)) {
    std::smatch match;
    if (std::regex_search(line, match, frame)) {
      const char channel = match[1].str()[0];
      // A wrong pin fails the test, but the line is still collected.
      EXPECT_EQ(match[2].str(), channel == 'A' ? "7" : "8") << line;
      lines.push_back({channel, std::stoi(match[3].str())});
    } else if (damaged != nullptr && std::regex_search(line, damage)) {
      ++*damaged;
    }
  }
  return lines;
}

// One slider movement and the value that the last line it causes must show.
struct Drag {
  char channel;
  SliderEnd end;
  int finalValue;
};

// Skips the test when the virtual display or its tools are missing.
class OnVirtualDisplay : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the tests can count on a started
  // display.
  void SetUp() override {
    if (const support::Outcome available = harness::windowToolsAvailable(); !available.ok) {
      GTEST_SKIP() << available.reason;
    }
    if (const support::Outcome started = display.start(); !started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
  }

  // A failed ASSERT only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop as well. It must succeed before any drag or key press, which use the window and tracks it
  // stores.
  void findWindow() {
    const auto found =
        harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kStartTimeout);
    ASSERT_TRUE(found) << "no window \"capture\" appeared";
    window = *found;
    // The process id keeps test processes running side by side from overwriting each other's
    // picture.
    const std::string screenshot =
        ::testing::TempDir() + "monitor-e2e-" + std::to_string(::getpid()) + ".png";
    tracks =
        harness::waitForSliderTracks(display.name(), window, screenshot, harness::kPaintTimeout);
    ASSERT_EQ(tracks.size(), harness::kSliderCount)
        << "cannot find the two sliders in a screenshot; see " << screenshot;
  }

  // Drags each in turn; the monitor's output must gain lines of that channel
  // only, in the drag's direction, ending at the slider's end.
  void dragAndCheck(const support::TimedReader& monitorOutput, const std::vector<Drag>& drags) {
    // The text read below is the whole output since the start, so this marks where the current
    // drag's lines begin. It starts at 0, which is why the tests check first that no frame line
    // came before the drags.
    std::size_t linesBefore = 0;
    for (const Drag& drag : drags) {
      const bool toRightEnd = drag.end == SliderEnd::Right;
      SCOPED_TRACE(::testing::Message() << "slider " << drag.channel << " to the "
                                        << (toRightEnd ? "right" : "left") << " end");
      // The first track found is taken as channel A's and the second as F's.
      const harness::SliderTrack& track = tracks[drag.channel == 'A' ? 0 : 1];
      ASSERT_TRUE(harness::dragSliderToEnd(display.name(), window, track, drag.end));
      // One drag can send many frames. Without waiting for the output to settle, late lines would
      // count towards the next drag and fail its channel check.
      monitorOutput.waitForQuiet(harness::kQuietAfterDrag, harness::kDragTimeout);
      int damaged = 0;
      const std::vector<MonitorFrameLine> lines = frameLines(monitorOutput.text(), &damaged);
      EXPECT_EQ(damaged, 0) << monitorOutput.text();
      // This must stop the function on failure: without a new line, back() below would show an
      // earlier drag's value, or be called on an empty vector.
      ASSERT_GT(lines.size(), linesBefore) << "no monitor line for the drag";
      for (std::size_t i = linesBefore; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].channel, drag.channel) << "line " << i;
        // The drag's first line has no predecessor of its own; the one before it may belong to the
        // other slider. Going right, each value must exceed the last, as 10, 12; going left it
        // must not, as 12, 10.
        if (i > linesBefore) {
          EXPECT_EQ(lines[i].value > lines[i - 1].value, toRightEnd)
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
  std::vector<harness::SliderTrack> tracks;
};

// The order matters: A can move left to 0 only because the first drag took it to the right end. F
// between the two shows that the channels do not mix.
const std::vector<Drag> kDrags = {{'A', SliderEnd::Right, kSliderMax},
                                  {'F', SliderEnd::Right, kSliderMax},
                                  {'A', SliderEnd::Left, 0}};

// The monitor starts first, because the program needs the path that the monitor prints.
TEST_F(OnVirtualDisplay, MonitorShowsEachSliderMoveAndEndsWithTheProgram) {
  if (const support::Outcome supported = support::privateDevSupported(); !supported.ok) {
    GTEST_SKIP() << supported.reason;
  }
  support::Process monitor;
  support::ProcessOptions monitorOptions;
  monitorOptions.command = {SERVO_CAM_MONITOR_PATH};
  ASSERT_TRUE(monitor.start(monitorOptions).ok);
  // Waiting for the line feed makes sure that the path is there in full.
  ASSERT_TRUE(monitor.output().waitFor("\n", kStartTimeout)) << monitor.errors().text();
  const std::string first = monitor.output().text();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(first.rfind(kPtyPrefix, 0), 0u) << first;
  // The prefix has 33 characters: with the line feed at position 43, the path is the 10 characters
  // between.
  const std::string slavePath = first.substr(std::string(kPtyPrefix).size(),
                                             first.find('\n') - std::string(kPtyPrefix).size());

  support::Process program;
  const support::Outcome started =
      program.start(harness::programOnDisplay(SERVO_CAM_PATH, display.name(), slavePath));
  ASSERT_TRUE(started.ok) << started.reason;
  ASSERT_TRUE(program.output().waitFor(kOkLine, kStartTimeout)) << program.output().text();
  ASSERT_NO_FATAL_FAILURE(findWindow());
  // The program writes this line to stderr, not stdout. Once it is there, the monitor must still
  // have printed nothing but its first line.
  ASSERT_TRUE(program.errors().waitFor(kNoFrameLine, kStartTimeout)) << program.errors().text();
  EXPECT_EQ(monitor.output().text(), first) << "a line before any slider moved";

  ASSERT_NO_FATAL_FAILURE(dragAndCheck(monitor.output(), kDrags));

  ASSERT_TRUE(pressEscape());
  EXPECT_EQ(program.waitForExit(kExitTimeout), std::optional<int>(0)) << program.errors().text();
  // No signal goes to the monitor: it has to end by itself once the program has closed the line.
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

// The base is already a Test, so only the parameter interface is added; TestWithParam would bring
// in a second Test base.
class VirtualDeviceScript : public OnVirtualDisplay,
                            public ::testing::WithParamInterface<ScriptRun> {};

// Puts the switch of user in front of the command: {"bash", x} becomes setpriv with user and group
// 65534 and no further groups, then env, then bash x. env replaces the HOME that would otherwise
// be inherited from the caller.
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
  if (!support::toolAvailable("setpriv").ok || !support::toolAvailable("unshare").ok) {
    return "setpriv or unshare is not installed";
  }
  // Tries it out as that user: both programs must be executable for it, and unshare must manage a
  // user and a mount namespace. The parts are joined by &&, so the first failure decides.
  const auto reachable =
      support::runTool(asUnprivileged({"sh", "-c",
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
  // Both variants need the test to run as root: one to become another user, the other for the
  // overlay itself.
  if (GetParam().asUnprivilegedUser) {
    if (const std::string blocked = unprivilegedRunBlocked(); !blocked.empty()) {
      GTEST_SKIP() << blocked;
    }
    command = asUnprivileged(command);
  } else if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for the overlay on /dev";
  }
  support::Process script;
  support::ProcessOptions options;
  options.command = command;
  options.display = display.name();
  options.environment = harness::kProgramEnvironment;
  const support::Outcome started = script.start(options);
  ASSERT_TRUE(started.ok) << started.reason;
  // The script's stdout carries the program's lines and the monitor's together; frameLines picks
  // out the monitor's.
  ASSERT_TRUE(script.output().waitFor(kOkLine, kStartTimeout))
      << script.output().text() << script.errors().text();
  ASSERT_NO_FATAL_FAILURE(findWindow());
  ASSERT_TRUE(script.errors().waitFor(kNoFrameLine, kStartTimeout)) << script.errors().text();
  EXPECT_TRUE(frameLines(script.output().text()).empty()) << "a line before any slider moved";

  ASSERT_NO_FATAL_FAILURE(dragAndCheck(script.output(), {{'F', SliderEnd::Right, kSliderMax}}));

  ASSERT_TRUE(pressEscape());
  EXPECT_EQ(script.waitForExit(kExitTimeout), std::optional<int>(0))
      << script.output().text() << script.errors().text();
  // The output ends only when every process that holds it has closed it, so this catches one left
  // running after the script's own exit.
  EXPECT_TRUE(script.output().waitForEnd(kExitTimeout)) << "something still holds its output";
}

INSTANTIATE_TEST_SUITE_P(Users, VirtualDeviceScript,
                         ::testing::Values(ScriptRun{"AsRoot", false},
                                           ScriptRun{"AsOrdinaryUser", true}),
                         [](const ::testing::TestParamInfo<ScriptRun>& info) {
                           return info.param.name;
                         });

}  // namespace
