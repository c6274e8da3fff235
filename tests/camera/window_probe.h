// Reads which frame a window shows, straight from the X server (XGetImage of the cells that
// hold the frame's number, a few hundred pixels), fast enough to sample every few
// milliseconds; and the figures of such a sampling: the age of what was on screen, distinct
// frames shown per second, frames the camera dropped.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "camera_log.h"
#include "harness.h"

namespace camera_stamp {

class WindowProbe {
 public:
  WindowProbe() = default;
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;
  ~WindowProbe();

  // picture: the size of the picture at the window's top-left corner, the frame turned as
  // servo-cam shows it or, without turned, as the camera made it.
  support::Outcome open(const std::string& display, harness::WindowId window, cv::Size picture,
                        bool turned = true);
  // The number of the frame shown now, if the window shows a whole one.
  std::optional<std::uint32_t> shownNumber();

 private:
  void* connection = nullptr;  // Display*
  harness::WindowId window = 0;
  cv::Size picture;
  bool turned = true;
  cv::Rect area;
  cv::Mat canvas;
};

struct Sample {
  Nanoseconds at = 0;  // CLOCK_MONOTONIC
  std::optional<std::uint32_t> number;
};

// Samples the window every interval for duration.
std::vector<Sample> sampleWindow(WindowProbe& probe, std::chrono::milliseconds duration,
                                 std::chrono::microseconds interval);

struct AgeFigures {
  double meanAgeMs = 0;  // over the samples that read a frame
  double maxAgeMs = 0;
  double distinctPerSecond = 0;
  std::size_t readSamples = 0;
  std::size_t unreadSamples = 0;
  std::size_t drops = 0;            // frames the camera dropped while sampled
  std::size_t framesTaken = 0;      // frames the camera's clock ticked while sampled
  std::size_t distinctShown = 0;    // frames seen on screen
  std::size_t wholeFramesMade = 0;  // frames filled with a whole picture while sampled
};

AgeFigures ageFigures(const std::vector<Sample>& samples, const CameraLog& log);

Nanoseconds monotonicNanoseconds();

}  // namespace camera_stamp
