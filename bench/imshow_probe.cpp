// Preloaded into a program that shows the emulated camera's frames: logs the number of every
// frame handed to cv::imshow, and when, to the file IMSHOW_PROBE_LOG ("imshow NUMBER NOW_NS",
// CLOCK_MONOTONIC), then shows it as OpenCV would.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <opencv2/highgui.hpp>

#include "frame_stamp.h"

namespace {

using Imshow = void (*)(const cv::String&, cv::InputArray);

std::FILE* probeLog() {
  static std::FILE* log = [] {
    const char* path = std::getenv("IMSHOW_PROBE_LOG");
    return path ? std::fopen(path, "we") : nullptr;
  }();
  return log;
}

std::int64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

namespace cv {

void imshow(const String& window, InputArray picture) {
  static const auto shown = reinterpret_cast<Imshow>(::dlsym(
      RTLD_NEXT,
      "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayE"));
  if (std::FILE* log = probeLog()) {
    const cv::Mat image = picture.getMat();
    if (image.type() == CV_8UC3) {
      if (const auto number = camera_stamp::readNumber(image, true)) {
        std::fprintf(log, "imshow %u %lld\n", *number, static_cast<long long>(monotonicNow()));
        std::fflush(log);
      }
    }
  }
  shown(window, picture);
}

}  // namespace cv
