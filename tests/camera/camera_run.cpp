#include "camera_run.h"

#include <cstdlib>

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
      "V4L2_CAMERA_LOG=" + settings.logPath,
  };
#ifdef SERVO_CAM_SANITIZED
  // A sanitized program has the sanitizer's runtime first among its libraries, after the
  // preloaded camera; the runtime's check of that order would stop it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                        ":verify_asan_link_order=0");
#endif
  return environment;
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
