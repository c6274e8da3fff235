#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <thread>

// The camera read, and the frame size asked of it.
inline constexpr int kCameraIndex = 0;
inline constexpr int kAskedFrameWidth = 640;
inline constexpr int kAskedFrameHeight = 480;
inline const cv::Size kAskedFrameSize(kAskedFrameWidth, kAskedFrameHeight);

// A way to frames other than the V4L2 path: OpenCV's capture (opencv_capture.h), where there
// is no V4L2 path, or a video file in the tests. The Linux program has none, and so links no
// OpenCV capture or image decoding, nor the libraries they bring.
// How long one look for the next frame waits, on any path: the feed's thread sees a stop this
// often.
inline constexpr std::chrono::milliseconds kFrameWait(100);

class FrameReader {
 public:
  enum class Read {
    Frame,    // a frame, decoded but not turned, in the frame passed
    Skipped,  // a buffer without a whole picture: the next may follow at once
    Nothing,  // none within a short wait
    Failed,   // not open, or the device went away
  };

  FrameReader() = default;
  virtual ~FrameReader() = default;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  virtual bool isOpen() = 0;
  // Waits kFrameWait at most where the reader can bound it. A frame is 3-byte B,G,R, as OpenCV
  // decodes it; the feed turns it and makes it R,G,B.
  virtual Read read(cv::Mat& frame) = 0;
  // Opens camera 0 again, called about once a second while the camera is away; true when open.
  virtual bool reopen() = 0;
  virtual void close() = 0;
};

// No frame for this long counts as a loss: longer than the slowest camera's frame period
// (OpenCV drops the first frame after an open, so a 1 fps camera shows its first picture two
// seconds after it starts). A read that fails, or a camera reopened at once, is none.
inline constexpr std::chrono::milliseconds kSilentCamera(2500);
// How often a camera that is away is opened again.
inline constexpr std::chrono::milliseconds kReopenEvery(1000);

enum class CameraNews {
  Frame,    // a frame newer than the last one taken
  Nothing,  // none within the wait
  Closed,   // the camera is not open: it could not be opened, or failed and waits to reopen
};

// Camera 0 read on a thread of its own: each frame is taken from the driver as soon as it is
// filled, made into the picture to show, turned (picture_turn.h), and only the newest is kept
// for the window. Through V4L2 (v4l2_camera.h), on Linux, the picture is made in one pass from
// the driver's buffer, whose flags and byte count tell a whole picture from a spoiled one, and
// why a camera gives no picture is said on stderr; a FrameReader reads it elsewhere. A camera that
// is slow, stalls or is being reopened thus never holds the window's events. OpenCV's warnings are
// kept off the console while it runs: every one of them is about a camera failing in a way the feed
// handles.
class CameraFeed {
 public:
  // Uses reader, when given, until stop, and reads it while it is open (a video file, say).
  // Camera 0 is opened, through V4L2 or reader's reopen, when reader was never open, and again
  // when it fails or stays silent. The thread calls onNews, when given, after each new frame
  // and each change of closed, so that a caller waiting elsewhere than in next learns of them
  // at once.
  explicit CameraFeed(FrameReader* reader, std::function<void()> onNews = {});
  ~CameraFeed();
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // Waits up to wait for a frame newer than the one taken last and swaps it into frame, which
  // the caller owns until its next call: 3-byte pixels R,G,B (kPictureType, camera_picture.h),
  // whether they come through V4L2 or a FrameReader.
  CameraNews next(cv::Mat& frame, std::chrono::milliseconds wait);

  // Ends the thread, joined, and hands the reader back. On Linux every wait in the thread is
  // bounded: a tenth of a second for a buffer, the pause before a reopen, and the device's
  // answers to an open. Where OpenCV opens the camera, stop waits for that open, which OpenCV
  // does not bound.
  void stop();

  struct Shared;

 private:
  // The feed's own, and the thread's until stop joins it.
  std::unique_ptr<Shared> shared;
  std::thread thread;
};
