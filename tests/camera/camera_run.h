// Running a program with the emulated camera preloaded: its settings, and the command that
// preloads it into the program alone (not into the tools that set up the private /dev).
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace camera_stamp {

struct CameraSettings {
  std::string format = "YUYV";    // or MJPEG
  std::string sizes = "640x480";  // offered, comma-separated
  int framesPerSecond = 30;
  int unplugAfterMs = 0;  // 0: never
  int replugAfterMs = 0;  // 0: never
  int stallAfterMs = 0;   // 0: never; delivers nothing from then on, for stallForMs
  int stallForMs = 0;
  std::string logPath;
};

// The environment entries for settings.
std::vector<std::string> cameraEnvironment(const CameraSettings& settings);

// options with command run through env with the camera library preloaded, and settings added
// to its environment.
support::ProcessOptions withCamera(support::ProcessOptions options, const std::string& library,
                                   const CameraSettings& settings);

}  // namespace camera_stamp
