#include "camera_run.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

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
      "V4L2_CAMERA_JPEG_GROWTH=" + std::to_string(settings.jpegGrowth),
      "V4L2_CAMERA_LOG=" + settings.logPath,
  };
  if (!settings.reportedInterval.empty()) {
    environment.push_back("V4L2_CAMERA_REPORTED_INTERVAL=" + settings.reportedInterval);
  }
#ifdef SERVO_CAM_SANITIZED
  // A sanitized program has the sanitizer's runtime first among its libraries, after the
  // preloaded camera; the runtime's check of that order would stop it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
#endif
  return environment;
}

std::optional<ProcessUsage> processUsage(pid_t process) {
  const std::string directory = "/proc/" + std::to_string(process) + "/";
  std::ifstream stat(directory + "stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return std::nullopt;
  }
  // The name in parentheses may hold spaces; the fields after it are plain numbers.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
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
  ProcessUsage usage;
  usage.cpuSeconds =
      static_cast<double>(userTicks + systemTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status(directory + "status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      usage.residentKilobytes = std::stol(line.substr(6));
    }
  }
  return usage;
}

support::ProcessOptions withCamera(support::ProcessOptions options, const std::string& library,
                                   const CameraSettings& settings) {
  options.command.insert(options.command.begin(), {"env", "LD_PRELOAD=" + library});
  for (const std::string& entry : cameraEnvironment(settings)) {
    options.environment.push_back(entry);
  }
  return options;
}

}  // namespace camera_stamp
