// What the tests expect of the program: its serial port, the picture size it asks the camera for
// and its pauses. Stated here once rather than taken from the program's code, so that a fact
// changed or lost there fails a test.
#pragma once

#include <chrono>
#include <string>

namespace support {

constexpr int kPortNumber = 19;
// The port's device: Linux counts serial ports from zero, Windows from one.
inline const std::string kPortPath = "/dev/ttyS" + std::to_string(kPortNumber - 1);
inline const std::string kWindowsPortPath = "\\\\.\\COM" + std::to_string(kPortNumber);

constexpr int kAskedFrameWidth = 640;
constexpr int kAskedFrameHeight = 480;

// The pause a connect makes for the device to settle, and the one after each frame a slider
// sends.
constexpr std::chrono::milliseconds kSettlePause(2000);
constexpr std::chrono::milliseconds kFramePause(100);

}  // namespace support
