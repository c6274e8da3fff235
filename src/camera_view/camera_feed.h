#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

// What the feed calls, about once a second while the camera is away, to open camera 0 again
// through backend (a cv::VideoCaptureAPIs value), the one the first open used.
using CameraOpener = std::function<bool(cv::VideoCapture& capture, int backend)>;

// No frame for this long, although the camera is open, counts as a loss: longer than the
// slowest camera's frame period (OpenCV drops the first frame after an open, so a 1 fps camera
// shows its first picture two seconds after it starts).
inline constexpr std::chrono::milliseconds kSilentCamera(2500);
// How often a camera that is away is opened again.
inline constexpr std::chrono::milliseconds kReopenEvery(1000);

enum class CameraNews {
  Frame,    // a frame newer than the last one taken
  Nothing,  // none within the wait
  Closed,   // the camera is not open: it could not be opened, or failed and waits to reopen
};

// Camera 0 read on a thread of its own: each frame is taken from the driver as soon as it is
// filled, and only the newest is kept for the window. A camera that is slow, stalls or is
// being reopened (OpenCV's first grab after an open can block for seconds) thus never holds
// the window's events. OpenCV's warnings are kept off the console while it runs: every one of
// them is about a camera failing in a way the feed handles.
class CameraFeed {
 public:
  // Takes capture over until stop; capture is reopened with reopen when it fails or stays
  // silent. The thread calls onNews, when given, after each new frame and each change of
  // closed, so that a caller waiting elsewhere than in next learns of them at once.
  CameraFeed(cv::VideoCapture& capture, CameraOpener reopen, std::function<void()> onNews = {});
  ~CameraFeed();
  CameraFeed(const CameraFeed&) = delete;
  CameraFeed& operator=(const CameraFeed&) = delete;

  // Waits up to wait for a frame newer than the one taken last and swaps it into frame, which
  // the caller owns until its next call.
  CameraNews next(cv::Mat& frame, std::chrono::milliseconds wait);

  // Ends the thread and hands the capture back. A thread held inside OpenCV past a short
  // grace is left to the process's exit, with the capture, so that the program still ends at
  // once.
  void stop();

  struct Shared;

 private:
  cv::VideoCapture& owner;
  std::shared_ptr<Shared> shared;
  std::thread thread;
};

// The back end the feed reopens camera 0 through: the one capture is open with, or where it
// is not open, V4L2 on Linux and OpenCV's own choice elsewhere.
int reopenBackend(cv::VideoCapture& capture);
