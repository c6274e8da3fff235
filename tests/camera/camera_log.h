// The emulated camera's log (V4L2_CAMERA_LOG), read back: its frame clock, and which frames it
// filled, dropped and handed to the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace camera_stamp {

using Nanoseconds = std::int64_t;

// The name of the camera's own thread in the program, which makes its frames.
inline constexpr const char* kCameraThreadName = "v4l2-camera";

struct CameraLog {
  Nanoseconds epoch = 0;   // frame N was taken at epoch + N * period (CLOCK_MONOTONIC)
  Nanoseconds period = 0;  // 0 until the camera was first opened
  std::vector<std::uint32_t> filled;
  std::vector<std::uint32_t> bad;  // filled with a buffer that holds no whole picture
  std::vector<std::uint32_t> dropped;
  struct Dequeued {
    std::uint32_t number;
    Nanoseconds at;
  };
  std::vector<Dequeued> dequeued;
  int unplugs = 0;
  int replugs = 0;
  int stalls = 0;
  int resumes = 0;
  int failedDequeues = 0;
  int busyRefusals = 0;
  std::vector<unsigned> bufferCounts;   // as the program asked for them
  std::vector<std::string> unanswered;  // ioctl requests the camera does not know
  std::vector<Nanoseconds> opens;       // every try to open it, there or not (CLOCK_MONOTONIC)
  std::vector<std::string> formatsSet;  // each VIDIOC_S_FMT's pixel format, in turn
  std::vector<std::string> refusals;    // the requests refused on purpose (STREAMON, S_FMT)
  int buffersTakenByFailures = 0;       // DQBUFs that failed and handed their buffer out
  int switches = 0;                     // the source's switches to another size

  Nanoseconds takenAt(std::uint32_t number) const {
    return epoch + static_cast<Nanoseconds>(number) * period;
  }
};

// The log as written so far; an empty log when the file cannot be read.
CameraLog readCameraLog(const std::string& path);

}  // namespace camera_stamp
