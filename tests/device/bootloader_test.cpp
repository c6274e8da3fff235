// The board as a user gets it: a serial bootloader in its boot section, started as the board's
// fuses say, and a reset each time a program opens the port. Flashed with
// scripts/flash-device.sh exactly as a user runs it, or with servo-cam-flash laid out as the
// package installs it, then driven by servo-cam itself; a frame sent while the bootloader holds
// the line; the script's hints when the speed is wrong.
#include <gtest/gtest.h>
#include <sim_hex.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "board_run.h"
#include "deadline.h"
#include "servo_drags.h"
#include "simulated_board.h"

namespace {

using board_test::BoardRun;
using board_test::Cycle;
using board_test::kCyclesPerMicrosecond;
using board_test::kCyclesPerMillisecond;
using board_test::kPulsePeriod;
using support::Milliseconds;

constexpr Milliseconds kReportTimeout(5000);
constexpr Milliseconds kFirmwareTimeout(10000);
// avrdude tries ten times to get in sync before it gives up, about a minute.
constexpr Milliseconds kFlashTimeout(150000);

struct BoardKind {
  const char* name;
  const char* bootloader;  // its .hex; empty when it could not be had
  const char* fuses;
};

const BoardKind kUno{"Uno (optiboot)", SERVO_CAM_OPTIBOOT_HEX, "FF:DE:FD"};
const BoardKind kOldNano{"older Nano (ATmegaBOOT)", SERVO_CAM_OLD_NANO_BOOTLOADER_HEX, "FF:DA:FD"};

// Whether the image reads or writes one of USART0's registers (0xC0 to 0xC6) with LDS or STS,
// as any serial bootloader built for the ATmega328P must: that chip has them outside the I/O
// space. One built for an older chip (an ATmega8 keeps its UART in I/O space) never does.
bool reachesUsart0(const std::string& path) {
  ihex_chunk_p chunks = nullptr;
  const int count = read_ihex_chunks(path.c_str(), &chunks);
  bool reaches = false;
  for (int i = 0; i < count && !reaches; ++i) {
    const std::uint8_t* data = chunks[i].data;
    for (std::uint32_t at = 0; at + 4 <= chunks[i].size && !reaches; at += 2) {
      const unsigned opcode = data[at] | (unsigned(data[at + 1]) << 8);
      const unsigned address = data[at + 2] | (unsigned(data[at + 3]) << 8);
      const bool ldsOrSts = (opcode & 0xFC0F) == 0x9000;
      reaches = ldsOrSts && address >= 0xC0 && address <= 0xC6;
    }
  }
  board::freeChunks(chunks);
  return reaches;
}

support::Outcome bootloaderAvailable(const BoardKind& kind) {
  if (std::string(kind.bootloader).empty()) {
    return support::Outcome::failure(std::string("no bootloader .hex for the ") + kind.name +
                                     " (scripts/fetch-bootloaders.sh could not fetch it)");
  }
  if (!reachesUsart0(kind.bootloader)) {
    return support::Outcome::failure(
        std::string(kind.bootloader) + " is not built for the ATmega328P (it never reaches " +
        "USART0 at 0xC0-0xC6): this release's arduino-core-avr cannot serve the " + kind.name);
  }
  return {};
}

// A board as it comes from a shop: its bootloader, erased flash, the port left for a program.
support::Outcome startAsShipped(BoardRun& board, const BoardKind& kind) {
  board_test::BoardOptions options;
  options.bootloader = kind.bootloader;
  options.fuses = kind.fuses;
  options.withControl = true;
  options.holdPort = false;
  return board.start(SERVO_CAM_BOARD, options);
}

// Writes the .hex into an image of the flash; bytes past its end, which a chip does not have,
// are left out.
void writeHex(const std::string& path, std::vector<std::uint8_t>& image) {
  ihex_chunk_p chunks = nullptr;
  const int count = read_ihex_chunks(path.c_str(), &chunks);
  ASSERT_GT(count, 0) << "cannot read " << path;
  for (int i = 0; i < count; ++i) {
    for (std::uint32_t at = 0; at < chunks[i].size; ++at) {
      if (chunks[i].baseaddr + at < image.size()) {
        image[chunks[i].baseaddr + at] = chunks[i].data[at];
      }
    }
  }
  board::freeChunks(chunks);
}

// Erased flash (all 0xFF) with these .hex files written in.
std::vector<std::uint8_t> flashWith(const std::vector<std::string>& hexFiles) {
  std::vector<std::uint8_t> image(board::kFlashBytes, 0xFF);
  for (const std::string& path : hexFiles) {
    writeHex(path, image);
  }
  return image;
}

void expectFlash(BoardRun& board, const std::vector<std::uint8_t>& expected) {
  const std::string path = ::testing::TempDir() + "board-flash-" + std::to_string(::getpid());
  ASSERT_TRUE(board.saveFlash(path, kReportTimeout)) << board.errors();
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> flash((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  ASSERT_EQ(flash.size(), expected.size());
  const auto [differs, expectedThere] = std::mismatch(flash.begin(), flash.end(), expected.begin());
  EXPECT_EQ(differs, flash.end()) << "the flash differs first at 0x" << std::hex
                                  << (differs - flash.begin()) << ": 0x" << int{*differs}
                                  << " instead of 0x" << int{*expectedThere};
}

support::Outcome avrdudeAvailable() {
  if (const support::Outcome found = support::toolAvailable("avrdude"); !found.ok) {
    return support::Outcome::failure(
        "avrdude is not installed (scripts/install-deps.sh test "
        "installs it): " +
        found.reason);
  }
  return {};
}

support::ToolResult runFlashCommand(const std::string& flasher,
                                    const std::vector<std::string>& options,
                                    const std::string& port) {
  std::vector<std::string> command = {flasher};
  command.insert(command.end(), options.begin(), options.end());
  command.push_back(port);
  return support::runTool(command, {}, kFlashTimeout);
}

support::ToolResult runFlashScript(const std::vector<std::string>& options,
                                   const std::string& port) {
  return runFlashCommand(SERVO_CAM_FLASH_SCRIPT, options, port);
}

// ---------------------------------------------------------------- flashed, then servo-cam

// How the firmware gets to the board: flash-device.sh from the source tree, or the command as
// the package installs it, with the firmware in ../share/servo-cam beside it.
enum class Flasher { kSourceTree, kInstalled };

struct FlashCase {
  const char* name;
  const BoardKind* board;
  Flasher flasher;
  std::vector<std::string> options;  // the command's
  const char* firmware;              // the build it must write
  const char* builtName;             // its file's name, without .hex
  const char* otherBuild;            // left in flash-device.sh's folder, out of date, beforehand
  board_test::PulseRange range;
};

void PrintTo(const FlashCase& flashCase, std::ostream* out) { *out << flashCase.name; }

const FlashCase kFlashCases[] = {
    {"Uno",
     &kUno,
     Flasher::kSourceTree,
     {},
     SERVO_CAM_DEVICE_HEX,
     "servo-cam-device",
     SERVO_CAM_DEVICE_NARROW_HEX,
     board_test::kWideRange},
    {"OldNanoNarrow",
     &kOldNano,
     Flasher::kSourceTree,
     {"--old-nano", "--narrow"},
     SERVO_CAM_DEVICE_NARROW_HEX,
     "servo-cam-device-narrow",
     SERVO_CAM_DEVICE_HEX,
     board_test::kNarrowRange},
    {"InstalledCommandUnoNarrow",
     &kUno,
     Flasher::kInstalled,
     {"--narrow"},
     SERVO_CAM_DEVICE_NARROW_HEX,
     "servo-cam-device-narrow",
     SERVO_CAM_DEVICE_HEX,
     board_test::kNarrowRange},
};

// Leaves an out-of-date build in flash-device.sh's folder, older than every source: the script
// must build the firmware again rather than write that.
void leaveStaleBuild(const FlashCase& flashCase) {
  namespace fs = std::filesystem;
  const fs::path source(SERVO_CAM_SOURCE_DIR);
  fs::file_time_type oldest = fs::last_write_time(source / "scripts/build-device.sh");
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "device")) {
    oldest = std::min(oldest, entry.last_write_time());
  }
  const fs::path folder = source / "build/device";
  fs::create_directories(folder);
  const fs::path stale = folder / (std::string(flashCase.builtName) + ".hex");
  fs::copy_file(flashCase.otherBuild, stale, fs::copy_options::overwrite_existing);
  fs::last_write_time(stale, oldest - std::chrono::hours(24));
}

// The package's layout in a folder of its own: bin/servo-cam-flash, share/servo-cam/*.hex.
// Returns the command.
std::string installFlashCommand(const FlashCase& flashCase) {
  namespace fs = std::filesystem;
  const fs::path prefix =
      fs::path(::testing::TempDir()) / ("servo-cam-installed-" + std::to_string(::getpid()));
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/servo-cam");
  const fs::path command = prefix / "bin/servo-cam-flash";
  fs::copy_file(fs::path(SERVO_CAM_SOURCE_DIR) / "device/servo-cam-flash", command,
                fs::copy_options::overwrite_existing);
  // The other build under the other name, so that a wrong pick shows in the flash.
  const bool narrow = std::string(flashCase.builtName).find("narrow") != std::string::npos;
  const fs::path firmware =
      prefix / "share/servo-cam" / (std::string(flashCase.builtName) + ".hex");
  const fs::path other = prefix / "share/servo-cam" /
                         (narrow ? "servo-cam-device.hex" : "servo-cam-device-narrow.hex");
  fs::copy_file(flashCase.firmware, firmware, fs::copy_options::overwrite_existing);
  fs::copy_file(flashCase.otherBuild, other, fs::copy_options::overwrite_existing);
  return command.string();
}

class FlashedBoardTest : public ::testing::TestWithParam<FlashCase> {};

TEST_P(FlashedBoardTest, FlashDeviceWritesTheFirmwareAndServoCamMovesBothServos) {
  const FlashCase& flashCase = GetParam();
  const auto runStarted = support::Clock::now();
  for (const support::Outcome& needed :
       {bootloaderAvailable(*flashCase.board), avrdudeAvailable(), harness::servoCamRunnable()}) {
    if (!needed.ok) {
      GTEST_SKIP() << needed.reason;
    }
  }
  harness::VirtualDisplay display;
  if (const support::Outcome started = display.start(); !started.ok) {
    GTEST_SKIP() << "no virtual display: " << started.reason;
  }
  BoardRun board;
  const support::Outcome started = startAsShipped(board, *flashCase.board);
  ASSERT_TRUE(started.ok) << started.reason;

  std::string command = SERVO_CAM_FLASH_SCRIPT;
  if (flashCase.flasher == Flasher::kSourceTree) {
    leaveStaleBuild(flashCase);
  } else {
    command = installFlashCommand(flashCase);
  }
  const support::ToolResult flashed =
      runFlashCommand(command, flashCase.options, board.slavePath());
  if (flashCase.flasher != Flasher::kSourceTree) {
    std::filesystem::remove_all(std::filesystem::path(command).parent_path().parent_path());
  }
  ASSERT_TRUE(flashed.succeeded()) << flashed.output << flashed.errors << board.errors();
  EXPECT_NE(flashed.errors.find("bytes of flash verified"), std::string::npos)
      << "avrdude's own report is missing: " << flashed.errors;
  ASSERT_NO_FATAL_FAILURE(
      expectFlash(board, flashWith({flashCase.firmware, flashCase.board->bootloader})));

  board_test::ServoCamRun run;
  board_test::driveServosWithServoCam(SERVO_CAM_BINARY, display, board, flashCase.range, true, run);
  if (run.openedAt && run.firmwareFrom) {
    const Cycle window = *run.firmwareFrom - *run.openedAt;
    std::cout << "[ window   ] the " << flashCase.board->name << " bootloader holds the line for "
              << window / kCyclesPerMillisecond << " ms (" << window
              << " cycles) after the port opens\n";
  }
  std::cout << "[ run time ] " << support::millisecondsSince(runStarted).count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Bootloaders, FlashedBoardTest, ::testing::ValuesIn(kFlashCases),
                         [](const ::testing::TestParamInfo<FlashCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- a frame in the window

void PrintTo(const BoardKind* kind, std::ostream* out) { *out << kind->name; }

class BootloaderWindowTest : public ::testing::TestWithParam<const BoardKind*> {};

TEST_P(BootloaderWindowTest, AFrameSentRightAfterTheOpenIsLostAndTheNextGoodOneShows) {
  const BoardKind& kind = *GetParam();
  if (const support::Outcome available = bootloaderAvailable(kind); !available.ok) {
    GTEST_SKIP() << available.reason;
  }
  // A board flashed before: the firmware in, the bootloader in its section.
  BoardRun board;
  board_test::BoardOptions options;
  options.firmware = SERVO_CAM_DEVICE_HEX;
  options.bootloader = kind.bootloader;
  options.fuses = kind.fuses;
  const support::Outcome started = board.start(SERVO_CAM_BOARD, options);
  ASSERT_TRUE(started.ok) << started.reason;
  const Cycle openedAt = board.resets().back();

  ASSERT_TRUE(board.write(std::string("\xE7\x34\x01", 3)));  // pin 7 to 180, too early
  const std::optional<Cycle> firmwareFrom =
      board.waitForFirmwareReceiver(openedAt, kFirmwareTimeout);
  ASSERT_TRUE(firmwareFrom) << board.errors();
  std::size_t early = 0;
  for (const board_test::ReportedByte& byte : board.bytes()) {
    early += byte.at < *firmwareFrom ? 1 : 0;
  }
  EXPECT_GT(early, 0u) << "the bootloader's receiver never saw the early frame";

  const std::string good("\xE7\x5A\x00", 3);  // pin 7 to 90
  ASSERT_TRUE(board.write(good));
  ASSERT_TRUE(board.waitForBytes(early + good.size(), kReportTimeout)) << board.errors();
  const Cycle goodEndsAt = board.bytes().back().at;
  ASSERT_TRUE(board.waitForPulsesFrom(7, goodEndsAt + 2 * kPulsePeriod, kReportTimeout));
  const std::vector<board_test::ReportedPulse> pulses = board.pulses(7);
  ASSERT_FALSE(pulses.empty());
  EXPECT_GT(pulses.front().risesAt, goodEndsAt) << "a pulse before the good frame";
  for (const board_test::ReportedPulse& pulse : pulses) {
    EXPECT_NEAR(static_cast<double>(pulse.width), board_test::expectedWidth(90),
                kCyclesPerMicrosecond)
        << "the pulse at cycle " << pulse.risesAt;
  }
  EXPECT_TRUE(board.pulses(8).empty());
  std::cout << "[ window   ] the " << kind.name << " bootloader held the line for "
            << (*firmwareFrom - openedAt) / kCyclesPerMillisecond
            << " ms after the open, with the early frame on it\n";
}

INSTANTIATE_TEST_SUITE_P(Bootloaders, BootloaderWindowTest, ::testing::Values(&kUno, &kOldNano),
                         [](const ::testing::TestParamInfo<const BoardKind*>& info) {
                           return std::string(info.param == &kUno ? "Uno" : "OldNano");
                         });

// ---------------------------------------------------------------- the wrong speed

struct WrongSpeedCase {
  const char* name;
  const BoardKind* board;
  std::vector<std::string> options;
  const char* hint;  // what flash-device.sh suggests instead
};

void PrintTo(const WrongSpeedCase& wrongCase, std::ostream* out) { *out << wrongCase.name; }

const WrongSpeedCase kWrongSpeedCases[] = {
    {"OldNanoFlashedAt115200", &kOldNano, {}, "--old-nano"},
    {"UnoFlashedAt57600", &kUno, {"--old-nano"}, "talks at 115200"},
};

class FlashWrongSpeedTest : public ::testing::TestWithParam<WrongSpeedCase> {};

TEST_P(FlashWrongSpeedTest, FailsWithAvrdudesReportAndAHintAndLeavesTheFlashAlone) {
  const WrongSpeedCase& wrongCase = GetParam();
  for (const support::Outcome& needed :
       {bootloaderAvailable(*wrongCase.board), avrdudeAvailable()}) {
    if (!needed.ok) {
      GTEST_SKIP() << needed.reason;
    }
  }
  BoardRun board;
  const support::Outcome started = startAsShipped(board, *wrongCase.board);
  ASSERT_TRUE(started.ok) << started.reason;

  const support::ToolResult flashed = runFlashScript(wrongCase.options, board.slavePath());
  ASSERT_TRUE(flashed.status) << "flash-device.sh did not end";
  EXPECT_NE(*flashed.status, 0);
  // One sync try, not avrdude's ten of about 5 s each, before the hint.
  std::size_t tries = 0;
  for (std::size_t at = flashed.errors.find("not in sync"); at != std::string::npos;
       at = flashed.errors.find("not in sync", at + 1)) {
    ++tries;
  }
  EXPECT_EQ(tries, 1u) << flashed.errors;
  EXPECT_NE(flashed.errors.find(wrongCase.hint), std::string::npos) << flashed.errors;
  ASSERT_NO_FATAL_FAILURE(expectFlash(board, flashWith({wrongCase.board->bootloader})));
}

INSTANTIATE_TEST_SUITE_P(Bootloaders, FlashWrongSpeedTest, ::testing::ValuesIn(kWrongSpeedCases),
                         [](const ::testing::TestParamInfo<WrongSpeedCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- before anything is done

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;
  int status;
  const char* message;
};

void PrintTo(const ArgumentCase& argumentCase, std::ostream* out) { *out << argumentCase.name; }

const ArgumentCase kArgumentCases[] = {
    {"NoPort", {}, 2, "usage:"},
    {"UnknownOption", {"--fast", "/dev/null"}, 2, "usage:"},
    {"TwoPorts", {"/dev/null", "/dev/null"}, 2, "usage:"},
    {"MissingPort",
     {"/dev/servo-cam-no-such-port"},
     1,
     "no serial device at /dev/servo-cam-no-such-port"},
    {"MissingPortOldNano",
     {"--old-nano", "--narrow", "/dev/servo-cam-no-such-port"},
     1,
     "no serial device at /dev/servo-cam-no-such-port"},
};

class FlashArgumentsTest : public ::testing::TestWithParam<ArgumentCase> {};

// Nothing is built or installed before the port is known to be there.
TEST_P(FlashArgumentsTest, StopsBeforeBuildingOrInstalling) {
  const ArgumentCase& argumentCase = GetParam();
  std::vector<std::string> command = {SERVO_CAM_FLASH_SCRIPT};
  command.insert(command.end(), argumentCase.arguments.begin(), argumentCase.arguments.end());
  const support::ToolResult result = support::runTool(command);
  EXPECT_EQ(result.status, std::optional<int>(argumentCase.status));
  EXPECT_NE(result.errors.find(argumentCase.message), std::string::npos) << result.errors;
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors.find("installing"), std::string::npos) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(Script, FlashArgumentsTest, ::testing::ValuesIn(kArgumentCases),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
