// servo-cam started outside a desktop session: it says so and ends, where Qt
// would abort it from inside the window's creation.
#include "desktop_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

struct SessionCase {
  const char* name;
  const char* display;  // null: unset
  const char* waylandDisplay;
  bool names;
};

void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class DesktopSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(DesktopSession, IsNamedByEitherVariableWhenNotEmpty) {
  const SessionCase& c = GetParam();
  EXPECT_EQ(namesDesktopSession(c.display, c.waylandDisplay), c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopSession,
    ::testing::Values(SessionCase{"NeitherSet", nullptr, nullptr, false},
                      SessionCase{"BothEmpty", "", "", false},
                      SessionCase{"DisplayEmptyWaylandUnset", "", nullptr, false},
                      SessionCase{"X11", ":0", nullptr, true},
                      SessionCase{"Wayland", nullptr, "wayland-0", true},
                      SessionCase{"WaylandWithEmptyDisplay", "", "wayland-0", true},
                      SessionCase{"Both", ":1", "wayland-1", true}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

// The program as started from a text console or a service: the variables
// unset, or set but empty.
struct NoSessionStart {
  const char* name;
  std::vector<std::string> environment;  // for env(1), after DISPLAY and WAYLAND_DISPLAY are unset
};

void PrintTo(const NoSessionStart& c, std::ostream* out) { *out << c.name; }

class ProgramWithoutDesktopSession : public ::testing::TestWithParam<NoSessionStart> {};

TEST_P(ProgramWithoutDesktopSession, SaysSoOnStandardErrorAndExitsWithOneBeforeOpeningAnything) {
  std::vector<std::string> command = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
  command.insert(command.end(), GetParam().environment.begin(), GetParam().environment.end());
  command.push_back(SERVO_CAM_BINARY);
  // Arguments are still ignored, --help too.
  command.push_back("--help");
  const support::ToolResult run = support::runTool(command);

  EXPECT_EQ(run.status, std::optional<int>(1)) << "stderr: " << run.errors;
  EXPECT_EQ(run.errors, kNoDesktopSessionLine);
  // The try line comes after the camera and the window and before the port: without it
  // none of the three was opened.
  EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramWithoutDesktopSession,
    ::testing::Values(NoSessionStart{"VariablesUnset", {}},
                      NoSessionStart{"VariablesEmpty", {"DISPLAY=", "WAYLAND_DISPLAY="}}),
    [](const ::testing::TestParamInfo<NoSessionStart>& info) { return info.param.name; });

}  // namespace
