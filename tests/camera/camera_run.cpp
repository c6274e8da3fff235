/*
 * Prepares a command to run with the emulated camera preloaded, and measures a running process
 * through /proc. withCamera puts the preload in front of the command and passes the settings on as
 * the environment entries cameraEnvironment makes. processUsage and threadCounts share two small
 * readers, one for the processor time in a stat file and one for a named line of a status file.
 * Both give nothing when the process cannot be read.
 */
#include "camera_run.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "camera_log.h"

namespace camera_stamp {

std::vector<std::string> cameraEnvironment(const CameraSettings& settings) {
  std::vector<std::string> environment = {
      "V4L2_CAMERA_FORMAT=" + settings.format,
      "V4L2_CAMERA_SIZES=" + settings.sizes,
      "V4L2_CAMERA_FPS=" + std::to_string(settings.framesPerSecond),
      "V4L2_CAMERA_UNPLUG_MS=" + std::to_string(settings.unplugAfterMs),
      "V4L2_CAMERA_REPLUG_MS=" + std::to_string(settings.replugAfterMs),
      "V4L2_CAMERA_STALL_MS=" + std::to_string(settings.stallAfterMs),
      "V4L2_CAMERA_STALL_FOR_MS=" + std::to_string(settings.stallForMs),
      "V4L2_CAMERA_FIRST_FRAME_MS=" + std::to_string(settings.firstFrameAfterMs),
      "V4L2_CAMERA_NO_PARM=" + std::string(settings.noParm ? "1" : "0"),
      "V4L2_CAMERA_STAMP_CLOCK=" + settings.stampClock,
      "V4L2_CAMERA_STAMP_SHIFT_MS=" + std::to_string(settings.stampShiftMs),
      "V4L2_CAMERA_BAD_EVERY=" + std::to_string(settings.badEvery),
      "V4L2_CAMERA_BAD=" + settings.badKind,
      "V4L2_CAMERA_JPEG_PAD=" + std::string(settings.padJpeg ? "1" : "0"),
      "V4L2_CAMERA_FAIL_EVERY=" + std::to_string(settings.failEvery),
      "V4L2_CAMERA_FAIL_RUN=" + std::to_string(settings.failRun),
      "V4L2_CAMERA_FAIL=" + settings.failError,
      "V4L2_CAMERA_BUSY_MS=" + std::to_string(settings.busyMs),
      "V4L2_CAMERA_BUSY_FORMAT=" + std::string(settings.busyFormat ? "1" : "0"),
      "V4L2_CAMERA_JPEG_GROWTH=" + std::to_string(settings.jpegGrowth),
      "V4L2_CAMERA_OFFERS=" + settings.offers,
      "V4L2_CAMERA_CAPS=" + settings.caps,
      "V4L2_CAMERA_OPEN_ERROR=" + settings.openError,
      "V4L2_CAMERA_STREAMON_ERROR=" + settings.streamOnError,
      "V4L2_CAMERA_STREAMON_REFUSES=" + settings.streamOnRefuses,
      "V4L2_CAMERA_S_FMT_ERROR=" + settings.formatErrorOnce,
      "V4L2_CAMERA_FAIL_TAKES=" + std::string(settings.failTakesBuffer ? "1" : "0"),
      "V4L2_CAMERA_SWITCH_MS=" + std::to_string(settings.switchAfterMs),
      "V4L2_CAMERA_SWITCH_SIZE=" + settings.switchSize,
      "V4L2_CAMERA_ROW_PAD=" + std::to_string(settings.rowPadding),
      "V4L2_CAMERA_LOG=" + settings.logPath,
  };
  // Passed only when set, unlike the settings above, which go along even when their text is empty.
  if (!settings.reportedInterval.empty()) {
    environment.push_back("V4L2_CAMERA_REPORTED_INTERVAL=" + settings.reportedInterval);
  }
#ifdef SERVO_CAM_SANITIZED
  // A sanitized program has the sanitizer's runtime first among its libraries, after the
  // preloaded camera; the runtime's check of that order would stop it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Adds to the options already in the environment instead of replacing them; the colon separates
  // one option from the next.
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
#endif
  return environment;
}

namespace {

// Processor time in user and system mode from a stat file of /proc, process or thread.
std::optional<double> cpuSecondsFromStat(const std::string& path) {
  std::ifstream stat(path);
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // The name in parentheses may hold spaces; the fields after it are plain numbers.
  const std::size_t nameEnd = line.rfind(')');
  // The last parenthesis is searched for because the name may itself hold one: in "42 (a) b) S 1",
  // the name ends before " S".
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  // Skips the parenthesis and the space after it, so the first word read is the state, which is
  // why the count below starts at 3.
  std::istringstream fields(line.substr(nameEnd + 2));
  std::string field;
  unsigned long long userTicks = 0;
  unsigned long long systemTicks = 0;
  // State is field 3 of stat; utime and stime are fields 14 and 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) {
      userTicks = std::stoull(field);
    } else if (number == 15) {
      systemTicks = std::stoull(field);
    }
  }
  // The kernel counts in clock ticks: 150 user and 50 system ticks at 100 a second make 2.0
  // seconds.
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The value of a "Name:\tvalue" line of a status file of /proc; empty when there is none.
std::string statusField(const std::string& path, const std::string& name) {
  std::ifstream status(path);
  std::string line;
  const std::string prefix = name + ":";
  while (std::getline(status, line)) {
    // Matches at the start of the line only, so that "voluntary_ctxt_switches" does not find the
    // "nonvoluntary_ctxt_switches" line; the colon in the prefix rules out longer names that begin
    // the same.
    if (line.rfind(prefix, 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", prefix.size());
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return {};
}

}  // namespace

// Only an unreadable stat file gives no result. A memory figure whose line is missing is reported
// as 0, so 0 can also mean unknown.
std::optional<ProcessUsage> processUsage(pid_t process) {
  const std::string directory = "/proc/" + std::to_string(process) + "/";
  const std::optional<double> cpuSeconds = cpuSecondsFromStat(directory + "stat");
  if (!cpuSeconds) {
    return std::nullopt;
  }
  ProcessUsage usage;
  usage.cpuSeconds = *cpuSeconds;
  const std::string resident = statusField(directory + "status", "VmRSS");
  // The field carries its unit, and stol stops at the space: "5120 kB" gives 5120.
  usage.residentKilobytes = resident.empty() ? 0 : std::stol(resident);
  const std::string anonymous = statusField(directory + "smaps_rollup", "Anonymous");
  usage.anonymousKilobytes = anonymous.empty() ? 0 : std::stol(anonymous);
  return usage;
}

// The counts cover the threads alive during the walk. Each thread's counters go when it ends, so a
// later call can give a lower total.
std::optional<ThreadCounts> threadCounts(pid_t process) {
  const std::string tasks = "/proc/" + std::to_string(process) + "/task/";
  DIR* directory = ::opendir(tasks.c_str());
  if (directory == nullptr) {
    return std::nullopt;
  }
  ThreadCounts counts;
  while (const dirent* entry = ::readdir(directory)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string task = tasks + entry->d_name + "/";
    const std::string switches = statusField(task + "status", "voluntary_ctxt_switches");
    const std::optional<double> cpuSeconds = cpuSecondsFromStat(task + "stat");
    if (switches.empty() || !cpuSeconds) {
      continue;  // a thread that ended while being read
    }
    ++counts.threads;
    // The camera's thread runs inside the program but is no part of its work: it is included in
    // threads, while its processor time is kept apart and its switches are left out of wakeUps.
    if (statusField(task + "status", "Name") == kCameraThreadName) {
      counts.cameraCpuSeconds += *cpuSeconds;
      continue;
    }
    // A voluntary switch is counted when a thread gives up the processor to wait, so the sum
    // stands for how often the program's own threads slept and woke.
    counts.wakeUps += std::stoll(switches);
  }
  ::closedir(directory);
  return counts;
}

support::ProcessOptions withCamera(support::ProcessOptions options, const std::string& library,
                                   const CameraSettings& settings) {
  // Makes "program args" into "env LD_PRELOAD=library program args". The library is thus loaded
  // into what env starts, not into env itself or the process that launches it.
  options.command.insert(options.command.begin(), {"env", "LD_PRELOAD=" + library});
  for (const std::string& entry : cameraEnvironment(settings)) {
    options.environment.push_back(entry);
  }
  return options;
}

}  // namespace camera_stamp
