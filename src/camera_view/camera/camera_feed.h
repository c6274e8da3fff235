#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

// The camera read, and the frame size asked of it.
inline constexpr int kCameraIndex = 0;
inline constexpr int kAskedFrameWidth = 640;
inline constexpr int kAskedFrameHeight = 480;
inline const cv::Size kAskedFrameSize(kAskedFrameWidth, kAskedFrameHeight);

// What the feed calls, about once a second while the camera is away, to open camera 0 again
// through backend (a cv::VideoCaptureAPIs value), the one the first open used; only where
// there is no V4L2 path (not on Linux).
using CameraOpener = std::function<bool(cv::VideoCapture& capture, int backend)>;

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
// why a camera gives no picture is said on stderr; OpenCV's capture reads it elsewhere
// (opencv_camera.h). A camera that is slow, stalls or is being reopened thus never holds the
// window's events. OpenCV's warnings are kept off the console while it runs: every one of them
// is about a camera failing in a way the feed handles.
class CameraFeed {
 public:
  // Takes capture over until stop and reads it while it is open (a video file, say). Camera 0
  // is opened, through V4L2 or with reopen, when capture was never open, and again when it
  // fails or stays silent. The thread calls onNews, when given, after each new frame and each
  // change of closed, so that a caller waiting elsewhere than in next learns of them at once.
  CameraFeed(cv::VideoCapture& capture, CameraOpener reopen, std::function<void()> onNews = {});
  ~CameraFeed();
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // Waits up to wait for a frame newer than the one taken last and swaps it into frame, which
  // the caller owns until its next call.
  CameraNews next(cv::Mat& frame, std::chrono::milliseconds wait);

  // Ends the thread, joined, and hands the capture back. On Linux every wait in the thread is
  // bounded: a tenth of a second for a buffer, the pause before a reopen, and the device's
  // answers to an open. Where OpenCV opens the camera, stop waits for that open, which OpenCV
  // does not bound.
  void stop();

  struct Shared;

 private:
  cv::VideoCapture& owner;
  // The feed's own, and the thread's until stop joins it.
  std::unique_ptr<Shared> shared;
  std::thread thread;
};

// The back end the feed reopens camera 0 through: the one capture is open with, or where it
// is not open, V4L2 on Linux and OpenCV's own choice elsewhere.
int reopenBackend(cv::VideoCapture& capture);
