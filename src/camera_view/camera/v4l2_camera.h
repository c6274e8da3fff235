#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "camera_picture.h"
#include "camera_refusal.h"

// The node camera 0 is read from through V4L2.
inline constexpr const char* kV4l2CameraPath = "/dev/video0";

// Camera 0 read straight through V4L2 (v4l2_camera_linux.cpp), where every buffer's state can
// be seen: a buffer the driver flags as damaged, or that holds less than a whole frame, is
// skipped. On Windows it never opens (NoV4l2Path, v4l2_camera_windows.cpp) and OpenCV's
// capture is used instead.
class V4l2Camera {
 public:
  enum class Read {
    Picture,  // a whole picture, in the frame passed
    Spoiled,  // a buffer without a whole picture, skipped
    Nothing,  // none within the wait, or a read that failed once
    Changed,  // the source changed its frame size: open again at once
    Gone,     // the device went away: close and open again
  };

  V4l2Camera() = default;
  ~V4l2Camera() { close(); }
  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;

  // Opens camera 0 and starts its stream at the frame size asked: in the first readable
  // format that has that size, else in the first readable one; after each stream that would
  // not start, in the next format offered. Reason::None when it streams, else why not.
  CameraRefusal open(cv::Size asked);
  // Waits up to wait for the next buffer and makes frame of it, a picture of kPictureType
  // (camera_picture.h), turned (picture_turn.h).
  Read read(cv::Mat& frame, std::chrono::milliseconds wait);
  void close();

 private:
  struct Mapping {
    void* start = nullptr;
    std::size_t length = 0;
  };

  CameraRefusal startStream(cv::Size asked);
  CameraRefusal mapBuffers();
  void requeueAll();
  bool sourceChanged();

  int device = -1;
  std::uint32_t bufferType = 0;  // single- or multi-planar capture
  PictureLayout layout;
  std::vector<Mapping> mappings;
  int failedReads = 0;          // in a row
  unsigned streamRefusals = 0;  // in a row, each one's next open in the next format
};
