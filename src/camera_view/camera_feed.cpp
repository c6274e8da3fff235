#include "camera_feed.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <utility>
#include <vector>

#include "jpeg_image.h"
#include "quiet_opencv.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one look for the next frame waits: the thread sees a stop this often.
constexpr std::int64_t kFrameWaitNanoseconds = 100'000'000;
// After a look that came back at once without a frame (a device gone, a file at its end).
constexpr milliseconds kRetryPause(10);
// How long stop waits for the thread: a look for a frame ends well within it; only OpenCV's
// first grab after an open can outlast it.
constexpr milliseconds kStopGrace(500);

#ifdef __linux__
constexpr int kCameraBackend = cv::CAP_V4L2;
#else
constexpr int kCameraBackend = cv::CAP_ANY;
#endif

enum class Take { Frame, NoFrame, Failed };

bool isV4l2(cv::VideoCapture& capture) { return capture.getBackendName() == "V4L2"; }

// Waits for the camera's next buffer: through V4L2 until the driver has filled one, a short
// while at most; through other back ends, and the first time after an open, as their grab
// does.
Take grabNext(cv::VideoCapture& capture, bool firstAfterOpen) {
  if (!capture.isOpened()) {
    return Take::Failed;
  }
  try {
    // The first grab after an open starts the stream and waits for a frame itself; waitAny
    // would keep that frame back and look for the next.
    if (isV4l2(capture) && !firstAfterOpen) {
      const std::vector<cv::VideoCapture> streams{capture};
      std::vector<int> ready;
      return cv::VideoCapture::waitAny(streams, ready, kFrameWaitNanoseconds) ? Take::Frame
                                                                              : Take::NoFrame;
    }
    return capture.grab() ? Take::Frame : Take::NoFrame;
  } catch (const cv::Exception&) {
    return Take::Failed;  // the device went away under the stream
  }
}

// Asks a V4L2 camera that sends JPEG images for them undecoded, so that the feed can tell a
// whole one from one cut short: OpenCV decodes what it gets, and a cut image shows half grey.
// True when the capture now gives them so.
bool takeJpegUndecoded(cv::VideoCapture& capture) {
  if (!capture.isOpened() || !isV4l2(capture) ||
      static_cast<int>(capture.get(cv::CAP_PROP_FOURCC)) !=
          cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) {
    return false;
  }
  return capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

// The grabbed buffer as a picture in frame. False for a buffer that is empty, cut short or
// does not decode: it is skipped, and counts as no loss. jpegBytes is the length of the
// undecoded image before, which this one's replaces.
bool decodeGrabbed(cv::VideoCapture& capture, bool jpegUndecoded, cv::Mat& jpeg, cv::Mat& frame,
                   std::size_t& jpegBytes) {
  try {
    if (!jpegUndecoded) {
      return capture.retrieve(frame) && !frame.empty();
    }
    const std::size_t previousBytes = jpegBytes;
    jpegBytes = 0;  // unknown until this image is in hand
    if (!capture.retrieve(jpeg)) {
      return false;
    }
    jpegBytes = jpeg.total() * jpeg.elemSize();
    if (!isWholeJpeg(jpeg) && !mendCutByPreviousLength(jpeg, previousBytes)) {
      return false;
    }
    cv::imdecode(jpeg, cv::IMREAD_COLOR, &frame);
    return !frame.empty();
  } catch (const cv::Exception&) {
    return false;  // OpenCV's own decoding of an empty buffer asserts
  }
}

}  // namespace

struct CameraFeed::Shared {
  // Declared first, so that it is restored last, after the capture is gone.
  const QuietOpenCv quiet;
  std::mutex lock;
  std::condition_variable changed;
  cv::VideoCapture capture;  // the thread's alone while it runs
  cv::Mat newest;
  bool fresh = false;  // newest not yet taken
  bool closed = false;
  bool stopping = false;
  bool ended = false;
  std::function<void()> onNews;  // set before the thread starts

  void publish(cv::Mat& frame) {
    bool tell = false;
    {
      const std::lock_guard<std::mutex> hold(lock);
      std::swap(newest, frame);
      fresh = true;
      closed = false;
      tell = !stopping;
    }
    changed.notify_all();
    if (tell && onNews) {
      onNews();
    }
  }

  void setClosed(bool isClosed) {
    bool tell = false;
    {
      const std::lock_guard<std::mutex> hold(lock);
      tell = closed != isClosed && !stopping;
      closed = isClosed;
    }
    changed.notify_all();
    if (tell && onNews) {
      onNews();
    }
  }

  // False once stop is asked for, at once or while waiting until then.
  bool runsUntil(Clock::time_point then) {
    std::unique_lock<std::mutex> hold(lock);
    return !changed.wait_until(hold, then, [&] { return stopping; });
  }

  bool runs() {
    const std::lock_guard<std::mutex> hold(lock);
    return !stopping;
  }
};

namespace {

// Reads frames into shared until stopped, and reopens the camera when it fails or stays
// silent; through the same back end each time, so that reopening is cheap.
void runFeed(const std::shared_ptr<CameraFeed::Shared>& shared, const CameraOpener& reopen,
             int backend) {
  cv::VideoCapture& capture = shared->capture;
  // Refilled in place: the three frames the feed and the loop swap keep their buffers.
  cv::Mat frame;
  cv::Mat jpeg;
  bool jpegUndecoded = takeJpegUndecoded(capture);
  std::size_t jpegBytes = 0;
  bool firstAfterOpen = true;
  Clock::time_point lastSign = Clock::now();  // the last frame, or the last open
  Clock::time_point nextOpen = lastSign + kReopenEvery;
  while (shared->runs()) {
    if (!capture.isOpened()) {
      shared->setClosed(true);
      if (!shared->runsUntil(nextOpen)) {
        break;
      }
      nextOpen = Clock::now() + kReopenEvery;
      try {
        reopen(capture, backend);
        jpegUndecoded = takeJpegUndecoded(capture);
        jpegBytes = 0;
        firstAfterOpen = true;
      } catch (const cv::Exception&) {
        capture.release();
      }
      shared->setClosed(!capture.isOpened());
      lastSign = Clock::now();
      continue;
    }
    const Clock::time_point lookedAt = Clock::now();
    const Take take = grabNext(capture, firstAfterOpen);
    firstAfterOpen = false;
    const bool decoded =
        take == Take::Frame && decodeGrabbed(capture, jpegUndecoded, jpeg, frame, jpegBytes);
    const Clock::time_point now = Clock::now();
    if (decoded) {
      lastSign = now;
      shared->publish(frame);
    } else if (take == Take::Failed || now - lastSign >= kSilentCamera) {
      capture.release();
      nextOpen = now + kReopenEvery;
    } else if (now - lookedAt < kRetryPause && !shared->runsUntil(now + kRetryPause)) {
      break;
    }
  }
  {
    const std::lock_guard<std::mutex> hold(shared->lock);
    shared->ended = true;
  }
  shared->changed.notify_all();
}

}  // namespace

int reopenBackend(cv::VideoCapture& capture) {
  return capture.isOpened() ? static_cast<int>(capture.get(cv::CAP_PROP_BACKEND)) : kCameraBackend;
}

CameraFeed::CameraFeed(cv::VideoCapture& capture, CameraOpener reopen, std::function<void()> onNews)
    : owner(capture), shared(std::make_shared<Shared>()) {
  const int backend = reopenBackend(capture);
  shared->onNews = std::move(onNews);
  shared->capture = capture;
  shared->closed = !capture.isOpened();
  capture.release();  // the thread's copy is the only one: its release closes the device
  thread = std::thread(
      [feed = shared, opener = std::move(reopen), backend] { runFeed(feed, opener, backend); });
}

CameraFeed::~CameraFeed() { stop(); }

CameraNews CameraFeed::next(cv::Mat& frame, milliseconds wait) {
  std::unique_lock<std::mutex> hold(shared->lock);
  shared->changed.wait_for(hold, wait, [&] { return shared->fresh || shared->closed; });
  if (shared->fresh) {
    std::swap(shared->newest, frame);
    shared->fresh = false;
    return CameraNews::Frame;
  }
  return shared->closed ? CameraNews::Closed : CameraNews::Nothing;
}

void CameraFeed::stop() {
  if (!thread.joinable()) {
    return;
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  shared->stopping = true;
  shared->changed.notify_all();
  if (!shared->changed.wait_for(hold, kStopGrace, [&] { return shared->ended; })) {
    hold.unlock();
    thread.detach();  // the thread keeps shared, and the capture in it, alive
    return;
  }
  hold.unlock();
  thread.join();
  owner = shared->capture;
  shared->capture.release();
}
