// Running a program with the emulated camera preloaded: its settings, and the command that
// preloads it into the program alone (not into the tools that set up the private /dev).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace camera_stamp {

struct CameraSettings {
  std::string format = "YUYV";    // or MJPEG, NV12, YU12, GREY, RGB24, UYVY, BGGR, GBRG, ...
  std::string sizes = "640x480";  // offered, comma-separated
  int framesPerSecond = 30;
  int unplugAfterMs = 0;  // 0: never
  int replugAfterMs = 0;  // 0: never
  int stallAfterMs = 0;   // 0: never; delivers nothing from then on, for stallForMs
  int stallForMs = 0;
  int firstFrameAfterMs = 0;     // a slow start: nothing for this long after stream on
  std::string reportedInterval;  // "N/D" reported as the frame interval; empty: the real one
  bool noParm = false;           // G_PARM and S_PARM unanswered
  std::string stampClock = "MONOTONIC";  // or REALTIME
  int stampShiftMs = 0;
  int badEvery = 0;               // every Nth frame a bad buffer; 0: none
  std::string badKind = "EMPTY";  // or TRUNCATED, GARBAGE, FLAGGED
  bool padJpeg = false;           // zero bytes before each JPEG image's end marker
  int failEvery = 0;              // every Nth dequeue starts a run of failed ones; 0: none
  int failRun = 1;
  std::string failError = "EIO";  // or EAGAIN
  int busyMs = 0;                 // held by another program this long after the first open
  bool busyFormat = false;        // setting the format is refused too while held
  int jpegGrowth = 0;             // 1 to 3: every other MJPEG image this many bytes longer
  // The kind of node, and the refusals of its stream.
  std::string offers;            // formats offered instead of format alone: "YUYV,MJPEG", "H264"
  std::string caps = "CAPTURE";  // or MPLANE, READ, METADATA, M2M
  std::string openError;         // the errno every open fails with (EACCES); empty: none
  std::string streamOnError;     // the errno VIDIOC_STREAMON fails with (ENOSPC, EPIPE)
  std::string streamOnRefuses;   // while one of these formats is set; empty: any
  std::string formatErrorOnce;   // the errno the first VIDIOC_S_FMT fails with (EIO)
  bool failTakesBuffer = false;  // a DQBUF failing with EIO hands its buffer out, flagged
  int switchAfterMs = 0;         // 0: never; the source then sends switchSize alone
  std::string switchSize;
  int rowPadding = 0;  // bytes after each row of an uncompressed frame
  std::string logPath;
};

// The environment entries for settings.
std::vector<std::string> cameraEnvironment(const CameraSettings& settings);

// What the kernel says a process has used: processor time in user and system mode, and its
// resident and anonymous memory.
struct ProcessUsage {
  double cpuSeconds = 0;
  long residentKilobytes = 0;
  long anonymousKilobytes = 0;  // its own pages: heap, stacks and relocated library data
};

// Nothing when the process is gone.
std::optional<ProcessUsage> processUsage(pid_t process);

// The process's threads as the kernel counts them: how many there are now, how often all but
// the emulated camera's own thread went to sleep and were woken (voluntary context switches,
// which a busy machine does not add to), and the camera thread's processor time (its frames'
// making, no part of the program's cost).
struct ThreadCounts {
  int threads = 0;
  long long wakeUps = 0;
  double cameraCpuSeconds = 0;
};

// Nothing when the process is gone.
std::optional<ThreadCounts> threadCounts(pid_t process);

// options with command run through env with the camera library preloaded, and settings added
// to its environment.
support::ProcessOptions withCamera(support::ProcessOptions options, const std::string& library,
                                   const CameraSettings& settings);

}  // namespace camera_stamp
