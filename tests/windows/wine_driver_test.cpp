// Runs the Windows serial link's scenarios under Wine. For each one it gives
// COM19 a far end in the Wine prefix (a pseudo-terminal, /dev/null, or
// nothing), starts the cross-built scenario program for that one test, and
// where the far end is a terminal reads it: the bytes the link sent and the
// line settings it left.
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "held_line.h"
#include "line_speed.h"
#include "pty_pair.h"
#include "wine_scenarios.h"

using namespace wine_scenarios;

namespace {

// Generous: each scenario starts a Wine process and pauses 2 s per connect.
constexpr support::Milliseconds kScenarioTimeout(90000);
constexpr support::Milliseconds kFarEndReadTimeout(30000);
constexpr support::Milliseconds kLeftoverWait(200);
// Wine's helper processes may hold the output pipes open after the scenario has ended.
constexpr support::Milliseconds kOutputDrain(2000);

using support::Bytes;
using support::PtyPair;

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
  std::optional<support::ExitStatus> status;  // nothing: killed after the time-out
  std::string output;
};

bool passed(const ScenarioResult& result) {
  return result.status == 0 && result.output.find("[  PASSED  ] 1 test") != std::string::npos;
}

// How it ended, and what it printed: a Wine that fails to start the program prints nothing.
std::string describe(const ScenarioResult& result) {
  const std::string ending =
      result.status ? "exit status " + std::to_string(*result.status) : std::string("no exit");
  return ending + ", output:\n" + result.output;
}

bool skipped(const ScenarioResult& result) {
  return result.status && result.output.find("[  SKIPPED ] 1 test") != std::string::npos;
}

// One Windows-side test running under Wine. Its output is read on threads of
// its own, so Wine's helper processes, which may inherit the pipes and
// outlive it, never hold up the wait for its exit.
class Scenario {
 public:
  Scenario(const WineSetup& setup, const std::string& test, const char* farEnd) {
    options.command = {setup.wine, setup.program, "--gtest_filter=" + test};
    options.environment = {std::string(kFarEndVariable) + "=" + farEnd};
    startedOk = start();
  }

  bool started() const { return startedOk; }

  // Waits for the program to end, killing it past the time-out. A run that
  // ended without printing a line never reached the program (the test runner
  // prints before anything else), so Wine's start failed, not the link: it is
  // started once more, with the far end as it was left.
  ScenarioResult finish() {
    ScenarioResult result = waitForEnd();
    if (result.status && result.output.empty() && start()) {
      result = waitForEnd();
    }
    return result;
  }

 private:
  bool start() {
    program = std::make_unique<support::Process>();
    return program->start(options).ok;
  }

  ScenarioResult waitForEnd() {
    ScenarioResult result;
    result.status = program->waitForExit(kScenarioTimeout);
    // What it wrote last may still be on its way through the readers.
    program->output().waitForEnd(kOutputDrain);
    program->errors().waitForEnd(kOutputDrain);
    result.output = program->output().text() + program->errors().text();
    if (!result.status) {
      result.output += "\n(killed after the time-out)";
    }
    return result;
  }

  support::ProcessOptions options;
  std::unique_ptr<support::Process> program;
  bool startedOk = false;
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

  void mapFarEnd(const char* farEnd, const PtyPair& terminal) {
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
    EXPECT_TRUE(passed(scenarioResult)) << describe(scenarioResult);    \
  } while (false)

TEST_F(WineComPort, OpensAt9600_8N1AndSendsEveryByteUnaltered) {
  PtyPair terminal;
  ASSERT_NO_FATAL_FAILURE(mapFarEnd(kFarEndPty, terminal));
  Scenario scenario(setup, "LivePort.ConnectsAt9600AndSendsFramesWhole", kFarEndPty);
  ASSERT_TRUE(scenario.started());

  const Bytes received = terminal.readAtMaster(kFrames.size(), kFarEndReadTimeout);
  termios line{};
  const bool settingsRead = ::tcgetattr(terminal.master(), &line) == 0;
  const std::optional<LineSpeeds> speeds = lineSpeeds(terminal.master());
  const ScenarioResult result = scenario.finish();
  const Bytes leftover = terminal.readAtMaster(1, kLeftoverWait);

  EXPECT_EQ(received, Bytes(kFrames.begin(), kFrames.end()));
  EXPECT_TRUE(leftover.empty()) << "more bytes than were sent arrived";
  ASSERT_TRUE(settingsRead && speeds);
  EXPECT_EQ(speeds->output, 9600u);
  EXPECT_EQ(speeds->input, 9600u);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & PARENB, 0u) << "parity on";
  EXPECT_EQ(line.c_cflag & CSTOPB, 0u) << "two stop bits";
  EXPECT_EQ(line.c_oflag & OPOST, 0u) << "output processing left on";
  EXPECT_SCENARIO_PASSED(result);
}

// The scenario writes a frame, the far end reads it and goes: what the scenario sees of that
// is its own to check.
class WineComPortThatGoes : public WineComPort {
 protected:
  void runWithAFarEndThatGoes(const char* scenarioName) {
    PtyPair terminal;
    ASSERT_NO_FATAL_FAILURE(mapFarEnd(kFarEndPty, terminal));
    Scenario scenario(setup, scenarioName, kFarEndPty);
    ASSERT_TRUE(scenario.started());

    const Bytes first = terminal.readAtMaster(kFrameLength, kFarEndReadTimeout);
    terminal.closeMaster();
    const ScenarioResult result = scenario.finish();

    EXPECT_EQ(first, Bytes(kFrames.begin(), kFrames.begin() + kFrameLength));
    EXPECT_SCENARIO_PASSED(result);
  }
};

TEST_F(WineComPortThatGoes, WriteFailsOnceTheFarEndHasGone) {
  runWithAFarEndThatGoes("LivePort.WriteFailsOnceTheFarEndHasGoneAndIsTriedAgain");
}

TEST_F(WineComPortThatGoes, AFarEndThatGoesIsSeenGoneWithoutAWrite) {
  runWithAFarEndThatGoes("LivePort.AFarEndThatGoesIsSeenGoneWithoutAWrite");
}

TEST_F(WineComPort, AnXoffFromTheFarEndStopsNothing) {
  PtyPair terminal;
  ASSERT_NO_FATAL_FAILURE(mapFarEnd(kFarEndPty, terminal));
  // A port left with XON/XOFF on, and stopped by the device before the program opens it.
  termios line = terminal.slaveSettings();
  line.c_iflag |= IXON | IXOFF;
  ASSERT_TRUE(terminal.setSlaveSettings(line));
  const std::string xoff = "\x13";
  ASSERT_TRUE(terminal.sendFromFarEnd(xoff));
  Scenario scenario(setup, "LivePort.AnXoffFromTheFarEndStopsNothing", kFarEndPty);
  ASSERT_TRUE(scenario.started());

  const Bytes first = terminal.readAtMaster(kFrameLength, kFarEndReadTimeout);
  EXPECT_TRUE(terminal.sendFromFarEnd(xoff));
  const Bytes second = terminal.readAtMaster(kFrameLength, kFarEndReadTimeout);
  termios after{};
  const bool settingsRead = ::tcgetattr(terminal.master(), &after) == 0;
  const ScenarioResult result = scenario.finish();

  EXPECT_EQ(first, Bytes(kFrames.begin(), kFrames.begin() + kFrameLength));
  EXPECT_EQ(second, Bytes(kFrames.begin() + kFrameLength, kFrames.begin() + 2 * kFrameLength));
  ASSERT_TRUE(settingsRead);
  EXPECT_EQ(after.c_iflag & (IXON | IXOFF), 0u) << "XON/XOFF left on";
  EXPECT_SCENARIO_PASSED(result);
}

TEST_F(WineComPort, AWriteToAFarEndThatNeverReadsFailsWithinTheBound) {
  PtyPair terminal;
  ASSERT_NO_FATAL_FAILURE(mapFarEnd(kFarEndPty, terminal));
  const std::size_t filled = support::fillLine(terminal);
  ASSERT_GT(filled, 0u);
  Scenario scenario(setup, "LivePort.AWriteToAFarEndThatNeverReadsFailsWithinTheBound", kFarEndPty);
  ASSERT_TRUE(scenario.started());
  const ScenarioResult result = scenario.finish();

  // Read at last: the filling (or what the link's purge left of it), and no byte of the frames
  // that failed.
  const Bytes received = terminal.readAtMaster(filled + kFrames.size(), kLeftoverWait);
  EXPECT_LE(received.size(), filled);
  EXPECT_EQ(received, Bytes(received.size(), support::kFillByte)) << "a failed frame went out";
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
    {"LivePort.ALineErrorAbortsNoWrite", kFarEndPty},
    {"LineSettings.TurnOffWhatWouldStopOrAbortTheLineAndKeepTheRest", kFarEndAbsent},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/MissingPort", kFarEndAbsent},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/NotATerminal", kFarEndNull},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/ZeroRate", kFarEndPty},
    {"Wine/RefusedConnect.PrintsOneReasonAndLeavesNothingOpen/NegativeRate", kFarEndPty},
};

void PrintTo(const ScenarioCase& scenario, std::ostream* out) { *out << scenario.test; }

class WineScenario : public WineComPort, public testing::WithParamInterface<ScenarioCase> {};

TEST_P(WineScenario, PassesWithItsFarEnd) {
  PtyPair terminal;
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
