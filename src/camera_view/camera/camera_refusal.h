#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Why camera 0 gives no picture, as far as its device says: what the user is told, once.
struct CameraRefusal {
  enum class Reason {
    None,              // open and streaming
    NoV4l2Path,        // this platform reads cameras through OpenCV alone
    Missing,           // nothing at the device's path
    Busy,              // another program takes its frames
    Denied,            // the user may not open it
    CannotOpen,        // open failed otherwise
    NotCapture,        // a node without video capture: metadata, a codec
    ReadOnly,          // capture through read() alone, no streaming
    NoReadableFormat,  // none of the pixel formats offered is one the program reads
    RequestRefused,    // a request of the stream's set-up failed
    StreamRefused,     // VIDIOC_STREAMON failed
    NothingWhole,      // buffers arrive, but none holds a whole picture
  };

  Reason reason = Reason::None;
  std::string device;                  // the node's path
  int error = 0;                       // errno of the call that failed, where one did
  std::string request;                 // the request refused, for RequestRefused
  std::vector<std::uint32_t> offered;  // the pixel formats offered, for NoReadableFormat

  bool operator==(const CameraRefusal& other) const {
    return reason == other.reason && device == other.device && error == other.error &&
           request == other.request && offered == other.offered;
  }
  bool operator!=(const CameraRefusal& other) const { return !(*this == other); }
};

// A V4L2 pixel format's four characters, as v4l2-ctl shows them ("YUYV", "MJPG").
std::string fourccName(std::uint32_t fourcc);

// Whether fourcc is a raw Bayer format, which a camera module sends for libcamera to develop.
bool isRawBayer(std::uint32_t fourcc);

// The line on stderr that names refusal and what to do; empty for a refusal the program says
// otherwise (Busy) or not at all (None, NoV4l2Path, Missing).
std::string refusalLine(const CameraRefusal& refusal);
