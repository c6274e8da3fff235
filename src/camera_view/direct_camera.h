#pragma once

#include <chrono>
#include <cstddef>
#include <opencv2/core.hpp>
#include <vector>

#include "camera_picture.h"

// Camera 0 read straight through the system's camera interface (V4L2 on Linux), where every
// buffer's state can be seen: a buffer the driver flags as damaged, or that holds less than a
// whole frame, is skipped. Where there is no such path the camera never opens and OpenCV's
// capture is used instead.
class DirectCamera {
 public:
  enum class Opened {
    Yes,
    Missing,   // nothing at the camera's path
    Busy,      // another program takes its frames
    Unusable,  // not a camera this path can read: OpenCV may
  };
  enum class Read {
    Picture,  // a whole picture, in the frame passed
    Spoiled,  // a buffer without a whole picture, skipped
    Nothing,  // none within the wait, or a read that failed once
    Gone,     // the device went away: close and open again
  };

  DirectCamera() = default;
  ~DirectCamera() { close(); }
  DirectCamera(const DirectCamera&) = delete;
  DirectCamera& operator=(const DirectCamera&) = delete;

  // Opens camera 0, asks it for asked (in the first format taken that gives it, else the
  // first format taken) and starts its stream.
  Opened open(cv::Size asked);
  // Waits up to wait for the next buffer and makes frame of it, turned (picture_turn.h).
  Read read(cv::Mat& frame, std::chrono::milliseconds wait);
  void close();

 private:
  struct Mapping {
    void* start = nullptr;
    std::size_t length = 0;
  };

  Opened startStream(cv::Size asked);

  int device = -1;
  PictureLayout layout;
  std::vector<Mapping> mappings;
  int failedReads = 0;  // in a row
};
