// Runs the Windows serial link's scenarios under Wine. For each one it gives
// COM19 a far end in the Wine prefix (a pseudo-terminal, /dev/null, or
// nothing), starts the cross-built scenario program for that one test, and
// where the far end is a terminal reads it: the bytes the link sent and the
// line settings it left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pty_fixture.h"
#include "wine_scenarios.h"

using namespace wine_scenarios;

namespace {

// Generous: each scenario starts a Wine process and pauses 2 s per connect.
constexpr auto kScenarioTimeout = std::chrono::seconds(90);
constexpr auto kFarEndReadTimeout = std::chrono::seconds(30);
constexpr auto kLeftoverWait = std::chrono::milliseconds(200);
constexpr int kPollMilliseconds = 50;

struct WineSetup {
  std::string wine;
  std::string program;
  std::string prefix;
};

std::string environmentValue(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

#ifndef SERVO_CAM_WINE
#define SERVO_CAM_WINE ""
#endif
#ifndef SERVO_CAM_WINE_SCENARIOS
#define SERVO_CAM_WINE_SCENARIOS ""
#endif

WineSetup wineSetup() {
  return {environmentValue("SERVO_CAM_WINE", SERVO_CAM_WINE),
          environmentValue("SERVO_CAM_WINE_SCENARIOS", SERVO_CAM_WINE_SCENARIOS),
          environmentValue("WINEPREFIX", "")};
}

bool usable(const WineSetup& setup) {
  return !setup.wine.empty() && !setup.program.empty() && !setup.prefix.empty() &&
         ::access(setup.wine.c_str(), X_OK) == 0 && ::access(setup.program.c_str(), R_OK) == 0 &&
         ::access((setup.prefix + "/dosdevices").c_str(), W_OK) == 0;
}

struct ScenarioResult {
  bool exited = false;
  int exitCode = -1;
  std::string output;
};

bool passed(const ScenarioResult& result) {
  return result.exited && result.exitCode == 0 &&
         result.output.find("[  PASSED  ] 1 test") != std::string::npos;
}

bool skipped(const ScenarioResult& result) {
  return result.exited && result.output.find("[  SKIPPED ] 1 test") != std::string::npos;
}

// One Windows-side test running under Wine, its output collected on a pipe.
class Scenario {
 public:
  Scenario(const WineSetup& setup, const std::string& test, const char* farEnd) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    const std::string filter = "--gtest_filter=" + test;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      ::setenv(kFarEndVariable, farEnd, 1);
      ::execl(setup.wine.c_str(), setup.wine.c_str(), setup.program.c_str(), filter.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    output = out[0];
  }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;
  ~Scenario() {
    if (pid > 0) {
      finish();
    }
    if (output >= 0) {
      ::close(output);
    }
  }

  bool started() const { return pid > 0 && output >= 0; }

  // Waits for the program to end, killing it past the time-out. Reads until
  // it has exited rather than to end of file: Wine's helper processes may
  // inherit the pipe and outlive it.
  ScenarioResult finish() {
    ScenarioResult result;
    const auto deadline = Clock::now() + kScenarioTimeout;
    int status = 0;
    while (pid > 0) {
      collect(result.output, kPollMilliseconds);
      const pid_t ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == pid) {
        pid = -1;
        result.exited = WIFEXITED(status);
        result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
      } else if (Clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        result.output += "\n(killed after the time-out)";
      }
    }
    collect(result.output, 0);
    return result;
  }

 private:
  void collect(std::string& text, int waitMilliseconds) {
    pollfd ready{output, POLLIN, 0};
    while (::poll(&ready, 1, waitMilliseconds) > 0 && (ready.revents & POLLIN) != 0) {
      char chunk[4096];
      const ssize_t got = ::read(output, chunk, sizeof chunk);
      if (got <= 0) {
        break;
      }
      text.append(chunk, static_cast<std::size_t>(got));
      waitMilliseconds = 0;
    }
  }

  pid_t pid = -1;
  int output = -1;
};

class WineComPort : public testing::Test {
 protected:
  void SetUp() override {
    setup = wineSetup();
    if (!usable(setup)) {
      GTEST_SKIP() << "needs wine64, the cross-built scenario program and a Wine prefix "
                      "(SERVO_CAM_WINE, SERVO_CAM_WINE_SCENARIOS, WINEPREFIX): run "
                      "scripts/test-windows.sh";
    }
    unmapPort();
  }
  void TearDown() override { unmapPort(); }

  std::string portLink() const {
    return setup.prefix + "/dosdevices/com" + std::to_string(kPortNumber);
  }
  void mapPortTo(const std::string& target) {
    unmapPort();
    ASSERT_EQ(::symlink(target.c_str(), portLink().c_str()), 0) << "cannot map " << portLink();
  }
  void unmapPort() {
    if (!setup.prefix.empty()) {
      ::unlink(portLink().c_str());
    }
  }

  void mapFarEnd(const char* farEnd, const PseudoTerminal& terminal) {
    const std::string kind = farEnd;
    if (kind == kFarEndPty) {
      ASSERT_TRUE(terminal.isOpen()) << "openpty failed";
      mapPortTo(terminal.slavePath());
    } else if (kind == kFarEndNull) {
      mapPortTo("/dev/null");
    }
  }

  WineSetup setup;
};

// A Windows-side skip carries its reason here; anything but one passed test
// is a failure, a filter that matched nothing included.
#define EXPECT_SCENARIO_PASSED(result)                                  \
  do {                                                                  \
    const ScenarioResult& scenarioResult = (result);                    \
    if (skipped(scenarioResult)) {                                      \
      GTEST_SKIP() << "skipped under Wine:\n" << scenarioResult.output; \
    }                                                                   \
    EXPECT_TRUE(passed(scenarioResult)) << scenarioResult.output;       \
  } while (false)

TEST_F(WineComPort, OpensAt9600_8N1AndSendsEveryByteUnaltered) {
  PseudoTerminal terminal;
  ASSERT_NO_FATAL_FAILURE(mapFarEnd(kFarEndPty, terminal));
  Scenario scenario(setup, "LivePort.ConnectsAt9600AndSendsFramesWhole", kFarEndPty);
  ASSERT_TRUE(scenario.started());

  const Bytes received = terminal.readAtMaster(kFrames.size(), kFarEndReadTimeout);
  termios line{};
  const bool settingsRead = ::tcgetattr(terminal.master(), &line) == 0;
  const ScenarioResult result = scenario.finish();
  const Bytes leftover = terminal.readAtMaster(1, kLeftoverWait);

  EXPECT_EQ(received, Bytes(kFrames.begin(), kFrames.end()));
  EXPECT_TRUE(leftover.empty()) << "more bytes than were sent arrived";
  ASSERT_TRUE(settingsRead);
  EXPECT_EQ(::cfgetospeed(&line), static_cast<speed_t>(B9600));
  EXPECT_EQ(::cfgetispeed(&line), static_cast<speed_t>(B9600));
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & PARENB, 0u) << "parity on";
  EXPECT_EQ(line.c_cflag & CSTOPB, 0u) << "two stop bits";
  EXPECT_EQ(line.c_oflag & OPOST, 0u) << "output processing left on";
  EXPECT_SCENARIO_PASSED(result);
}

TEST_F(WineComPort, WriteFailsOnceTheFarEndHasGone) {
  PseudoTerminal terminal;
  ASSERT_NO_FATAL_FAILURE(mapFarEnd(kFarEndPty, terminal));
  Scenario scenario(setup, "LivePort.WriteFailsOnceTheFarEndHasGoneAndIsTriedAgain", kFarEndPty);
  ASSERT_TRUE(scenario.started());

  const Bytes first = terminal.readAtMaster(kFrameLength, kFarEndReadTimeout);
  terminal.closeMaster();
  const ScenarioResult result = scenario.finish();

  EXPECT_EQ(first, Bytes(kFrames.begin(), kFrames.begin() + kFrameLength));
  EXPECT_SCENARIO_PASSED(result);
}

// Scenarios whose far end only has to be there (or not).
struct ScenarioCase {
  const char* test;
  const char* farEnd;
};

const ScenarioCase kScenarios[] = {
    {"LivePort.ClosesEachHandleOnlyOnce", kFarEndPty},
    {"LivePort.ReconnectingClosesTheOldHandleFirst", kFarEndPty},
    {"LivePort.RefusesAPortHeldElsewhere", kFarEndPty},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/MissingPort", kFarEndAbsent},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/NotATerminal", kFarEndNull},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/ZeroRate", kFarEndPty},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/NegativeRate", kFarEndPty},
};

void PrintTo(const ScenarioCase& scenario, std::ostream* out) { *out << scenario.test; }

class WineScenario : public WineComPort, public testing::WithParamInterface<ScenarioCase> {};

TEST_P(WineScenario, PassesWithItsFarEnd) {
  PseudoTerminal terminal;
  ASSERT_NO_FATAL_FAILURE(mapFarEnd(GetParam().farEnd, terminal));
  Scenario scenario(setup, GetParam().test, GetParam().farEnd);
  ASSERT_TRUE(scenario.started());
  EXPECT_SCENARIO_PASSED(scenario.finish());
}

std::string scenarioName(const testing::TestParamInfo<ScenarioCase>& info) {
  std::string name = info.param.test;
  const std::size_t lastPart = name.find_last_of("./");
  name = name.substr(lastPart + 1);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Windows, WineScenario, testing::ValuesIn(kScenarios), scenarioName);

}  // namespace
