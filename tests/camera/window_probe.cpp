/*
 * Samples an X window for the number of the frame it shows and turns the samples into age and rate
 * figures. The probe must be opened successfully before it is read, since opening sets the
 * connection, window and number area that a read uses. Sampling pairs each read with a monotonic
 * time, and the figures compare those times with the camera log's times for the same frame
 * numbers, so both must count from the same clock. A failed read yields a sample without a number,
 * and sampling goes on.
 */
#include "window_probe.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <algorithm>
#include <set>
#include <thread>

#include "frame_stamp.h"

namespace camera_stamp {

namespace {

Display* asDisplay(void* connection) { return static_cast<Display*>(connection); }

constexpr double kPerMillisecond = 1e6;

// Xlib's own handler ends the process; a window still smaller than the picture, or gone, only
// means that no frame can be read from it now.
int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

Nanoseconds monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<Nanoseconds>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

WindowProbe::~WindowProbe() {
  if (connection) {
    XCloseDisplay(asDisplay(connection));
  }
}

support::Outcome WindowProbe::open(const std::string& display, harness::WindowId shown,
                                   cv::Size pictureSize, bool isTurned) {
  // Xlib keeps one error handler for the whole process, so this replaces it for other connections
  // too.
  XSetErrorHandler(ignoreError);
  connection = XOpenDisplay(display.c_str());
  if (!connection) {
    return support::Outcome::failure("cannot connect to the X display " + display);
  }
  window = shown;
  picture = pictureSize;
  turned = isTurned;
  area = turned ? turnedNumberArea(picture) : numberArea(picture);
  // As large as the whole picture, so that the cells read keep their own coordinates; pixels
  // outside the area stay black.
  canvas = cv::Mat(picture, CV_8UC3, cv::Scalar::all(0));
  return {};
}

std::optional<std::uint32_t> WindowProbe::shownNumber() {
  XImage* image =
      XGetImage(asDisplay(connection), window, area.x, area.y, static_cast<unsigned>(area.width),
                static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (!image) {
    return std::nullopt;
  }
  for (int y = 0; y < area.height; ++y) {
    auto* row = canvas.ptr<cv::Vec3b>(area.y + y);
    for (int x = 0; x < area.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      // Lowest byte first gives B, G, R: a pixel of 0x102030 is stored as 0x30, 0x20, 0x10.
      row[area.x + x] = cv::Vec3b(static_cast<unsigned char>(pixel & 0xFF),
                                  static_cast<unsigned char>((pixel >> 8) & 0xFF),
                                  static_cast<unsigned char>((pixel >> 16) & 0xFF));
    }
  }
  XDestroyImage(image);
  return readNumber(canvas, turned);
}

std::vector<Sample> sampleWindow(WindowProbe& probe, std::chrono::milliseconds duration,
                                 std::chrono::microseconds interval) {
  std::vector<Sample> samples;
  const auto end = std::chrono::steady_clock::now() + duration;
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    Sample sample;
    sample.number = probe.shownNumber();
    // Taken after the read, so an age includes the time the read took.
    sample.at = monotonicNanoseconds();
    samples.push_back(sample);
    // Counted from the last due time, not from now: after a read that overruns, the sleep returns
    // at once until the schedule is caught up.
    next += interval;
    std::this_thread::sleep_until(next);
  }
  return samples;
}

AgeFigures ageFigures(const std::vector<Sample>& samples, const CameraLog& log) {
  AgeFigures figures;
  if (samples.empty() || log.period == 0) {
    return figures;
  }
  std::set<std::uint32_t> distinct;
  double sum = 0;
  for (const Sample& sample : samples) {
    if (!sample.number) {
      ++figures.unreadSamples;
      continue;
    }
    ++figures.readSamples;
    distinct.insert(*sample.number);
    const double age =
        static_cast<double>(sample.at - log.takenAt(*sample.number)) / kPerMillisecond;
    sum += age;
    figures.maxAgeMs = std::max(figures.maxAgeMs, age);
  }
  if (figures.readSamples > 0) {
    figures.meanAgeMs = sum / static_cast<double>(figures.readSamples);
  }
  const Nanoseconds from = samples.front().at;
  const Nanoseconds to = samples.back().at;
  const double seconds = static_cast<double>(to - from) / 1e9;
  if (seconds > 0) {
    // A single sample spans no time and leaves the rate at 0.
    figures.distinctPerSecond = static_cast<double>(distinct.size()) / seconds;
  }
  for (std::uint32_t number : log.dropped) {
    const Nanoseconds at = log.takenAt(number);
    figures.drops += at >= from && at <= to ? 1 : 0;
  }
  // Whole periods only: 1000 ms at 33 ms a frame counts 30.
  figures.framesTaken = static_cast<std::size_t>((to - from) / log.period);
  figures.distinctShown = distinct.size();
  const auto sampled = [&](std::uint32_t number) {
    const Nanoseconds at = log.takenAt(number);
    return at >= from && at <= to;
  };
  const auto made = std::count_if(log.filled.begin(), log.filled.end(), sampled) -
                    std::count_if(log.bad.begin(), log.bad.end(), sampled);
  // Clamped because a negative difference would become a huge unsigned count.
  figures.wholeFramesMade = static_cast<std::size_t>(std::max<std::ptrdiff_t>(made, 0));
  return figures;
}

}  // namespace camera_stamp
