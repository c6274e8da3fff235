// servo-cam where its window cannot open: no session, an X display that does not answer or
// does not let the user in, a Wayland socket alone. It says so in one line and ends, where Qt
// would abort it from inside the window's creation. Real servers and sockets throughout: an
// Xvfb, one that asks for a cookie, a listening socket that never answers at an X display's
// address, a listening Unix socket for a compositor, a stale one.
#include "desktop_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- the fixtures

// An X display number nobody serves: no socket for it, abstract or on disk.
std::string unservedDisplay() {
  std::ifstream sockets("/proc/net/unix");
  const std::string listed((std::istreambuf_iterator<char>(sockets)),
                           std::istreambuf_iterator<char>());
  for (int number = 987;; ++number) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    if (listed.find(path + "\n") == std::string::npos && !fs::exists(path)) {
      return ":" + std::to_string(number);
    }
  }
}

// An X display at a TCP port of the loopback address that takes connections and never answers,
// as a stopped or hung X server does: the kernel completes each connection, nobody reads it.
class MuteDisplay {
 public:
  MuteDisplay() {
    listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int number = kFirstNumber; number < kFirstNumber + 500 && name.empty(); ++number) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(kXPortBase + number));
      if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listening, SOMAXCONN) == 0) {
        name = "127.0.0.1:" + std::to_string(number);
      }
    }
  }
  ~MuteDisplay() { ::close(listening); }
  MuteDisplay(const MuteDisplay&) = delete;
  MuteDisplay& operator=(const MuteDisplay&) = delete;

  std::string name;  // DISPLAY for it; empty when no port was free

 private:
  static constexpr int kXPortBase = 6000;  // display N listens at port 6000 + N
  static constexpr int kFirstNumber = 4100;
  int listening = -1;
};

// A folder standing in for XDG_RUNTIME_DIR, with a compositor's socket that answers and one
// left behind by a compositor that has gone (it refuses connections).
class RuntimeFolder {
 public:
  RuntimeFolder() {
    std::string pattern = ::testing::TempDir() + "servo-cam-runtime-XXXXXX";
    path = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    listening = bound(kLive);
    ::listen(listening, SOMAXCONN);
    ::close(bound(kStale));
  }
  ~RuntimeFolder() {
    ::close(listening);
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  static constexpr const char* kLive = "wayland-live";
  static constexpr const char* kStale = "wayland-stale";
  std::string path;

 private:
  int bound(const std::string& name) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = path + "/" + name;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return socket;
  }
  int listening = -1;
};

// Everything a case needs, started once for the suite.
struct Servers {
  harness::VirtualDisplay live;
  std::string dead = unservedDisplay();
  MuteDisplay mute;
  RuntimeFolder runtime;
  support::Outcome started;
};

Servers& servers() {
  static const std::unique_ptr<Servers> shared = [] {
    auto made = std::make_unique<Servers>();
    made->started = made->live.start(64, 64);
    return made;
  }();
  return *shared;
}

// What a case names, resolved against the servers: "live"/"dead" displays, "live"/"stale"
// sockets (or a path as is); Qt's usual plugins, X's and Wayland's among them, unless the case
// names its own.
DisplayEnvironment resolved(const DisplayEnvironment& named) {
  Servers& s = servers();
  DisplayEnvironment environment = named;
  if (named.display == "live") {
    environment.display = s.live.name();
  } else if (named.display == "dead") {
    environment.display = s.dead;
  } else if (named.display == "mute") {
    environment.display = s.mute.name;
  }
  if (named.waylandDisplay == "live") {
    environment.waylandDisplay = RuntimeFolder::kLive;
  } else if (named.waylandDisplay == "stale") {
    environment.waylandDisplay = RuntimeFolder::kStale;
  }
  environment.runtimeDir = s.runtime.path;
  if (named.qtPlugins.empty()) {
    environment.qtPlugins = {"xcb", "wayland", "wayland-egl", "offscreen", "minimal"};
  } else if (named.qtPlugins == std::vector<std::string>{""}) {
    environment.qtPlugins.clear();  // the case's way of saying none could be read
  }
  return environment;
}

// ---------------------------------------------------------------- the socket's path

struct SocketPathCase {
  const char* name;
  const char* waylandDisplay;
  const char* runtimeDir;
  const char* path;
};

void PrintTo(const SocketPathCase& c, std::ostream* out) { *out << c.name; }

class WaylandSocketPath : public ::testing::TestWithParam<SocketPathCase> {};

TEST_P(WaylandSocketPath, LiesInTheRuntimeFolderUnlessAbsolute) {
  const SocketPathCase& c = GetParam();
  DisplayEnvironment environment;
  environment.waylandDisplay = c.waylandDisplay;
  environment.runtimeDir = c.runtimeDir;
  EXPECT_EQ(waylandSocketPath(environment), c.path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaylandSocketPath,
    ::testing::Values(
        SocketPathCase{"Relative", "wayland-1", "/run/user/1000", "/run/user/1000/wayland-1"},
        SocketPathCase{"UnsetIsWayland0", "", "/run/user/1000", "/run/user/1000/wayland-0"},
        SocketPathCase{"Absolute", "/tmp/w/sock", "/run/user/1000", "/tmp/w/sock"},
        SocketPathCase{"AbsoluteWithoutRuntimeFolder", "/tmp/w/sock", "", "/tmp/w/sock"},
        SocketPathCase{"RelativeWithoutRuntimeFolder", "wayland-1", "", ""}),
    [](const ::testing::TestParamInfo<SocketPathCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- the check

struct DisplayCase {
  const char* name;
  DisplayEnvironment named;  // display, waylandDisplay, (runtime), qtPlatform, sessionType
  const char* says;          // a part of the line; null: no line, the window may open
};

void PrintTo(const DisplayCase& c, std::ostream* out) { *out << c.name; }

class UnreachableDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(UnreachableDisplay, GetsOneLineOnlyWhenNoPlatformQtTriesCanOpenTheWindow) {
  if (!servers().started.ok) {
    GTEST_SKIP() << "no virtual display: " << servers().started.reason;
  }
  const DisplayCase& c = GetParam();
  if (c.named.display == "mute" && servers().mute.name.empty()) {
    GTEST_SKIP() << "no free loopback port for a mute display";
  }
  const DisplayEnvironment environment = resolved(c.named);
  const std::string line = unreachableDisplayLine(environment);
  if (c.says == nullptr) {
    EXPECT_EQ(line, "");
    return;
  }
  std::string says = c.says;
  for (const auto& [named, display] : {std::pair{"the display dead", servers().dead},
                                       std::pair{"the display mute", servers().mute.name}}) {
    if (const std::string::size_type at = says.find(named); at != std::string::npos) {
      says.replace(at, std::strlen(named), "the display " + display);
    }
  }
  EXPECT_NE(line.find(says), std::string::npos) << line;
  EXPECT_EQ(line.rfind("[!] servo-cam ", 0), 0u) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreachableDisplay,
    ::testing::Values(
        DisplayCase{"NothingSet", {}, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        DisplayCase{"LiveX", {"live", "", "", "", ""}, nullptr},
        DisplayCase{"DeadX", {"dead", "", "", "", ""}, "the display dead (DISPLAY)"},
        DisplayCase{"MuteX",
                    {"mute", "", "", "", ""},
                    "the display mute (DISPLAY): something there took the connection but did "
                    "not answer within 5 seconds"},
        // Qt 5 tries its Wayland plugin only in a Wayland session, else X alone.
        DisplayCase{"WaylandAloneOutsideAWaylandSession",
                    {"", "live", "", "", ""},
                    "needs an X display: WAYLAND_DISPLAY is set but DISPLAY is not"},
        DisplayCase{"WaylandSession", {"", "live", "", "", "wayland"}, nullptr},
        DisplayCase{"WaylandSessionWithDeadX", {"dead", "live", "", "", "wayland"}, nullptr},
        DisplayCase{"WaylandSessionWithLiveX", {"live", "stale", "", "", "wayland"}, nullptr},
        DisplayCase{"WaylandSessionStaleSocket",
                    {"", "stale", "", "", "wayland"},
                    "the Wayland display wayland-stale (WAYLAND_DISPLAY)"},
        DisplayCase{"WaylandSessionDeadXAndStaleSocket",
                    {"dead", "stale", "", "", "wayland"},
                    "the display dead (DISPLAY)"},
        // QT_QPA_PLATFORM overrides the session; a platform without a server is Qt's.
        DisplayCase{"OffscreenWithNothingSet", {"", "", "", "offscreen", ""}, nullptr},
        DisplayCase{"OffscreenWithDeadX", {"dead", "", "", "offscreen", ""}, nullptr},
        DisplayCase{"XChosenInAWaylandSession",
                    {"dead", "live", "", "xcb", "wayland"},
                    "the display dead (DISPLAY)"},
        DisplayCase{"WaylandChosen", {"", "live", "", "wayland", ""}, nullptr},
        DisplayCase{"WaylandChosenWithDeadXStaleSocket",
                    {"dead", "stale", "", "wayland", ""},
                    "the Wayland display wayland-stale (WAYLAND_DISPLAY)"},
        DisplayCase{"ListFallsBackToX", {"live", "stale", "", "wayland;xcb", ""}, nullptr},
        // Qt aborts for a platform it has no plugin for, live server or not.
        DisplayCase{"WaylandChosenWithoutItsPlugin",
                    {"", "live", "", "wayland", "", {"xcb", "offscreen"}},
                    "Qt has no platform plugin for wayland (QT_QPA_PLATFORM); it has them for "
                    "xcb, offscreen"},
        DisplayCase{"UnknownPlatformChosen",
                    {"live", "", "", "servo-cam-no-such-platform", ""},
                    "Qt has no platform plugin for servo-cam-no-such-platform (QT_QPA_PLATFORM)"},
        DisplayCase{"WaylandSessionWithoutItsPluginFallsBackToX",
                    {"live", "live", "", "", "wayland", {"xcb"}},
                    nullptr},
        DisplayCase{"ListWithoutWaylandsPluginAndDeadX",
                    {"dead", "live", "", "wayland;xcb", "", {"xcb"}},
                    "the display dead (DISPLAY)"},
        DisplayCase{"PlatformArgumentsAndCase", {"live", "", "", "XCB:nograb", ""}, nullptr},
        // No plugin could be read (Qt found its own some other way): Qt judges.
        DisplayCase{"NoPluginsReadLeavesItToQt",
                    {"", "", "", "servo-cam-no-such-platform", "", {""}},
                    nullptr},
        DisplayCase{"NoPluginsReadNoSession",
                    {"", "", "", "", "", {""}},
                    "neither DISPLAY nor WAYLAND_DISPLAY is set"}),
    [](const ::testing::TestParamInfo<DisplayCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- Qt's plugins

// Read from the plugins this machine has: Qt 5's own package always brings X's and the
// offscreen one.
TEST(InstalledQtPlatforms, NamesThePluginsQtHasHere) {
  const std::vector<std::string> installed = installedQtPlatforms();
  for (const char* key : {"xcb", "offscreen"}) {
    EXPECT_NE(std::find(installed.begin(), installed.end(), key), installed.end())
        << key << " missing from " << ::testing::PrintToString(installed);
  }
}

// ---------------------------------------------------------------- the program

// An Xauthority file with one cookie: an Xvfb given it with -auth lets in only clients that
// present that cookie, as the X server of a desktop session does.
std::string cookieFile() {
  const std::string path = ::testing::TempDir() + "servo-cam-xauth-" + std::to_string(::getpid());
  std::ostringstream entry;
  const auto counted = [&entry](const std::string& field) {
    entry.put(static_cast<char>(field.size() >> 8)).put(static_cast<char>(field.size() & 0xFF));
    entry << field;
  };
  entry.put(1).put(0);  // FamilyLocal, 256
  counted("servo-cam-test-host");
  counted("0");
  counted("MIT-MAGIC-COOKIE-1");
  counted(std::string(16, '\x5A'));
  std::ofstream(path, std::ios::binary) << entry.str();
  return path;
}

struct ProgramCase {
  const char* name;
  std::vector<std::string> environment;  // for env(1), after the display's variables are unset
  bool cookieServer;                     // DISPLAY names an Xvfb that wants a cookie
  const char* says;
  const char* missingPlugin = nullptr;  // a platform whose plugin must not be installed here
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

// A mute display's check alone takes its bound of 5 s; the sanitizers' start more.
constexpr support::Milliseconds kProgramEnds(30000);

class ProgramWithoutDisplay : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramWithoutDisplay, SaysSoInOneLineAndExitsWithOneBeforeOpeningAnything) {
  const ProgramCase& c = GetParam();
  if (c.missingPlugin != nullptr) {
    const std::vector<std::string> installed = installedQtPlatforms();
    if (std::find(installed.begin(), installed.end(), c.missingPlugin) != installed.end()) {
      GTEST_SKIP() << "Qt's " << c.missingPlugin << " plugin is installed here";
    }
  }
  harness::VirtualDisplay guarded;
  std::vector<std::string> command = {"env"};
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM",
                           "XDG_SESSION_TYPE", "XAUTHORITY"}) {
    command.insert(command.end(), {"-u", name});
  }
  for (std::string assignment : c.environment) {
    const std::string runtime = "XDG_RUNTIME_DIR=runtime";
    if (assignment == "DISPLAY=dead") {
      assignment = "DISPLAY=" + servers().dead;
    } else if (assignment == "DISPLAY=mute") {
      if (servers().mute.name.empty()) {
        GTEST_SKIP() << "no free loopback port for a mute display";
      }
      assignment = "DISPLAY=" + servers().mute.name;
    } else if (assignment == runtime) {
      assignment = "XDG_RUNTIME_DIR=" + servers().runtime.path;
    }
    command.push_back(assignment);
  }
  std::string cookie;
  if (c.cookieServer) {
    cookie = cookieFile();
    const support::Outcome started = guarded.start(64, 64, {"-auth", cookie});
    if (!started.ok) {
      GTEST_SKIP() << "no virtual display: " << started.reason;
    }
    // sudo keeping DISPLAY, with root's home and no cookie of the user's.
    command.push_back("DISPLAY=" + guarded.name());
    command.push_back("XAUTHORITY=/nonexistent/.Xauthority");
  }
  command.push_back(SERVO_CAM_BINARY);
  // Arguments are still ignored, --help too.
  command.push_back("--help");
  const support::ToolResult run = support::runTool(command, {}, kProgramEnds);

  EXPECT_EQ(run.status, std::optional<int>(1)) << "stderr: " << run.errors;
  EXPECT_EQ(run.errors.rfind("[!] servo-cam ", 0), 0u) << run.errors;
  EXPECT_NE(run.errors.find(c.says), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << "more than one line: " << run.errors;
  // The try line comes after the camera and the window and before the port: without it
  // none of the three was opened.
  EXPECT_EQ(run.output, "");
  if (!cookie.empty()) {
    std::filesystem::remove(cookie);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramWithoutDisplay,
    ::testing::Values(
        ProgramCase{"VariablesUnset", {}, false, "needs a desktop session"},
        ProgramCase{
            "VariablesEmpty", {"DISPLAY=", "WAYLAND_DISPLAY="}, false, "needs a desktop session"},
        ProgramCase{"DeadDisplay", {"DISPLAY=dead"}, false, "(DISPLAY): no X server answers"},
        ProgramCase{"MuteDisplay", {"DISPLAY=mute"}, false, "(DISPLAY): something there took"},
        ProgramCase{"ServerWithoutTheUsersCookie", {}, true, "does not let this user in"},
        ProgramCase{"WaylandAlone",
                    {"WAYLAND_DISPLAY=wayland-live", "XDG_RUNTIME_DIR=runtime"},
                    false,
                    "WAYLAND_DISPLAY is set but DISPLAY is not"},
        ProgramCase{
            "WaylandWithoutItsPlugin",
            {"QT_QPA_PLATFORM=wayland", "WAYLAND_DISPLAY=wayland-live", "XDG_RUNTIME_DIR=runtime"},
            false,
            "Qt has no platform plugin for wayland (QT_QPA_PLATFORM)",
            "wayland"},
        ProgramCase{"UnknownPlatform",
                    {"QT_QPA_PLATFORM=servo-cam-no-such-platform", "DISPLAY=dead"},
                    false,
                    "Qt has no platform plugin for servo-cam-no-such-platform"}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) { return info.param.name; });

}  // namespace
