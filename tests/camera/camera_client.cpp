// A plain OpenCV V4L2 client of camera 0 for the emulated camera's own tests: asks for a size,
// reads frames with a pause between reads and prints one line per read:
//   frame NUMBER WIDTH HEIGHT STAMP_MS NOW_MS   (NUMBER -1 when the frame holds none; NOW_MS
//                                               the monotonic clock after the read)
//   no frame
// then, with "reopen", tries to open the camera again every 100 ms (up to 10 s) once a read
// failed, prints "reopened" and reads the rest.
// Usage: camera_client WIDTH HEIGHT READS PAUSE_MS [reopen]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/videoio.hpp>
#include <thread>

#include "frame_stamp.h"

namespace {

constexpr int kReopenTries = 100;
constexpr std::chrono::milliseconds kReopenPause(100);

bool openCamera(cv::VideoCapture& capture, int width, int height) {
  if (!capture.open(0, cv::CAP_V4L2)) {
    return false;
  }
  capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, height);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: camera_client WIDTH HEIGHT READS PAUSE_MS [reopen]\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int reads = std::atoi(argv[3]);
  const std::chrono::milliseconds pause(std::atoi(argv[4]));
  const bool reopen = argc > 5 && std::strcmp(argv[5], "reopen") == 0;
  cv::VideoCapture capture;
  if (!openCamera(capture, width, height)) {
    std::printf("not opened\n");
    return 1;
  }
  bool reopened = false;
  cv::Mat frame;
  for (int read = 0; read < reads; ++read) {
    if (capture.read(frame) && !frame.empty()) {
      const auto number = camera_stamp::readNumber(frame, false);
      const double now = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
      std::printf("frame %lld %d %d %.3f %.3f\n", number ? static_cast<long long>(*number) : -1LL,
                  frame.cols, frame.rows, capture.get(cv::CAP_PROP_POS_MSEC), now);
    } else {
      std::printf("no frame\n");
      if (reopen && !reopened) {
        capture.release();
        for (int tries = 0; tries < kReopenTries && !reopened; ++tries) {
          std::this_thread::sleep_for(kReopenPause);
          reopened = openCamera(capture, width, height);
        }
        std::printf(reopened ? "reopened\n" : "not reopened\n");
      }
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(pause);
  }
  return 0;
}
