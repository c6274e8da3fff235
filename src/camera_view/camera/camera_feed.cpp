#include "camera_feed.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>

#include "console_output.h"
#include "picture_turn.h"
#include "quiet_opencv.h"
#include "rotate_image.h"
#include "v4l2_camera.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After a look that came back at once without a frame (a device gone, a file at its end).
constexpr milliseconds kRetryPause(10);
enum class Take {
  Frame,
  Skipped,  // a buffer without a whole picture: the next may follow at once
  NoFrame,
  Changed,  // a new frame size: open again at once
  Failed,
};

}  // namespace

struct CameraFeed::Shared {
  const QuietOpenCv quiet;
  std::mutex lock;
  std::condition_variable changed;
  FrameReader* reader = nullptr;  // the thread's alone while it runs
  cv::Mat newest;
  bool fresh = false;  // newest not yet taken
  bool closed = false;
  bool stopping = false;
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

  // Waits until then; false when a stop was asked for before or during the wait.
  bool waitedWithoutStop(Clock::time_point then) {
    std::unique_lock<std::mutex> hold(lock);
    return !changed.wait_until(hold, then, [&] { return stopping; });
  }

  bool runs() {
    const std::lock_guard<std::mutex> hold(lock);
    return !stopping;
  }
};

namespace {

constexpr const char* kBusyLine =
    "[!] camera 0 is busy: another program is using it; trying again every second\n";

// Says why camera 0 gives no picture: each reason once, again when it changes or after the
// camera delivered.
class AwayReport {
 public:
  void say(const CameraRefusal& refusal) {
    if (refusal == lastSaid) {
      return;
    }
    lastSaid = refusal;
    const std::string line =
        refusal.reason == CameraRefusal::Reason::Busy ? kBusyLine : refusalLine(refusal);
    if (!line.empty()) {
      consoleState(StateOf::Camera, "%s", line.c_str());
    }
  }
  void delivered() { lastSaid = CameraRefusal{}; }

 private:
  CameraRefusal lastSaid;
};

// The two ways camera 0 is read: straight through V4L2 where there is that path, else
// through the feed's reader.
enum class Source { None, V4l2, Reader };

// Opens camera 0: through V4L2 where the platform has it (OpenCV's capture would show what
// the driver flags as damaged), else through reader.
Source openCameraZero(V4l2Camera& v4l2, FrameReader* reader, AwayReport& report) {
  const CameraRefusal refusal = v4l2.open(kAskedFrameSize);
  if (refusal.reason == CameraRefusal::Reason::None) {
    return Source::V4l2;
  }
  if (refusal.reason != CameraRefusal::Reason::NoV4l2Path) {
    report.say(refusal);
    return Source::None;
  }
  if (reader == nullptr) {
    return Source::None;
  }
  try {
    reader->reopen();
  } catch (const std::exception&) {
    reader->close();
  }
  return reader->isOpen() ? Source::Reader : Source::None;
}

Take readV4l2(V4l2Camera& v4l2, cv::Mat& frame) {
  switch (v4l2.read(frame, kFrameWait)) {
    case V4l2Camera::Read::Picture:
      return Take::Frame;
    case V4l2Camera::Read::Spoiled:
      return Take::Skipped;
    case V4l2Camera::Read::Nothing:
      return Take::NoFrame;
    case V4l2Camera::Read::Changed:
      return Take::Changed;
    default:
      return Take::Failed;
  }
}

// The reader's next frame, turned and in R,G,B as the V4L2 path's frames come: every frame of
// the feed has one order.
Take readReader(FrameReader& reader, cv::Mat& frame) {
  switch (reader.read(frame)) {
    case FrameReader::Read::Frame:
      frame = rotatedImage(frame, kPictureTurnDegrees);
      cv::cvtColor(frame, frame, cv::COLOR_BGR2RGB);
      return Take::Frame;
    case FrameReader::Read::Skipped:
      return Take::Skipped;
    case FrameReader::Read::Nothing:
      return Take::NoFrame;
    default:
      return Take::Failed;
  }
}

// Reads frames into shared until stopped. A camera that delivered since it was opened and
// then fails, or changes its frame size, is opened again at once; one that delivered nothing
// since, or cannot be opened, about once a second; one silent for kSilentCamera is opened
// again.
class FeedLoop {
 public:
  explicit FeedLoop(CameraFeed::Shared* feed) : shared(feed), reader(feed->reader) {
    source = reader != nullptr && reader->isOpen() ? Source::Reader : Source::None;
  }
  FeedLoop(const FeedLoop&) = delete;
  FeedLoop& operator=(const FeedLoop&) = delete;
  ~FeedLoop() { v4l2.close(); }

  void run() {
    while (shared->runs()) {
      // Nothing thrown here may end the program: the camera is closed and tried again.
      try {
        if (!step()) {
          break;
        }
      } catch (const std::exception&) {
        closeCamera(Clock::now() + kReopenEvery);
      }
    }
  }

 private:
  // False once stopped.
  bool step() {
    if (source == Source::None) {
      if (!shared->waitedWithoutStop(nextOpen)) {
        return false;
      }
      openCamera();
      return true;
    }
    const Clock::time_point lookedAt = Clock::now();
    const Take take = source == Source::V4l2 ? readV4l2(v4l2, frame) : readReader(*reader, frame);
    const Clock::time_point now = Clock::now();
    if (take == Take::Frame) {
      lastSign = now;
      deliveredSinceOpen = true;
      spoiledSinceSign = false;
      report.delivered();
      shared->publish(frame);
    } else if (take == Take::Changed) {
      closeCamera(openAgainAt(now));  // its new size is the next open's
    } else if (take == Take::Failed || now - lastSign >= kSilentCamera) {
      if (take != Take::Failed && spoiledSinceSign) {
        report.say(nothingWhole());
      }
      closeCamera(openAgainAt(now));
    } else if (take == Take::Skipped) {
      spoiledSinceSign = true;
    } else if (take == Take::NoFrame && now - lookedAt < kRetryPause) {
      return shared->waitedWithoutStop(now + kRetryPause);
    }
    return true;
  }

  void openCamera() {
    openedAt = Clock::now();
    source = openCameraZero(v4l2, reader, report);
    nextOpen = openedAt + kReopenEvery;
    deliveredSinceOpen = false;
    spoiledSinceSign = false;
    shared->setClosed(source == Source::None);
    lastSign = Clock::now();
  }

  // A camera that delivered since its open is opened again at once: a read that failed once
  // is no loss yet. One that did not would be opened over and over.
  Clock::time_point openAgainAt(Clock::time_point now) const {
    return deliveredSinceOpen ? now : openedAt + kReopenEvery;
  }

  void closeCamera(Clock::time_point openAt) {
    v4l2.close();
    if (reader != nullptr) {
      reader->close();
    }
    source = Source::None;
    nextOpen = openAt;
  }

  static CameraRefusal nothingWhole() {
    CameraRefusal refusal;
    refusal.reason = CameraRefusal::Reason::NothingWhole;
    refusal.device = kV4l2CameraPath;
    return refusal;
  }

  CameraFeed::Shared* shared;
  FrameReader* reader;
  V4l2Camera v4l2;
  AwayReport report;
  // Refilled in place: the three frames the feed and the loop swap keep their buffers.
  cv::Mat frame;
  Source source = Source::None;
  Clock::time_point openedAt = Clock::now();
  Clock::time_point lastSign = openedAt;  // the last frame, or the last open
  Clock::time_point nextOpen = openedAt;
  bool deliveredSinceOpen = false;
  bool spoiledSinceSign = false;  // a buffer without a whole picture since the last sign
};

}  // namespace

CameraFeed::CameraFeed(FrameReader* reader, std::function<void()> onNews)
    : shared(std::make_unique<Shared>()) {
  shared->onNews = std::move(onNews);
  shared->reader = reader;  // open or not, the thread tells after its first look
  thread = std::thread([feed = shared.get()] {
    try {
      FeedLoop(feed).run();
    } catch (const std::exception&) {
      feed->setClosed(true);  // the window says so, rather than the program ending
    }
  });
}

CameraFeed::~CameraFeed() { stop(); }

CameraNews CameraFeed::next(cv::Mat& frame, milliseconds wait) {
  std::unique_lock<std::mutex> hold(shared->lock);
  if (wait > milliseconds(0)) {  // a wait of none would still cost the loop a futex call a pass
    shared->changed.wait_for(hold, wait, [&] { return shared->fresh || shared->closed; });
  }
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
  {
    const std::lock_guard<std::mutex> hold(shared->lock);
    shared->stopping = true;
  }
  shared->changed.notify_all();
  thread.join();  // bounded on Linux: see stop in the header
}
