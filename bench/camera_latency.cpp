// How old the picture is: servo-cam and the easy OpenCV loop (easy_loop.cpp), each with the
// emulated camera at 15, 30 and 60 frames a second, then servo-cam alone with cameras whose
// drivers misreport or misbehave, on one virtual display, one after the other. For each: the
// picture's mean age on screen (sampled from the X server every few milliseconds) and when
// painted by Qt (paint_probe.cpp), distinct frames shown per second, the processor time
// the program used per frame shown and as a share of one core, frames the camera dropped, and
// after a slider drag how old the first new picture is and how soon the picture is current
// again. Then servo-cam while its camera is away or stalled: how soon a slider drag reaches
// the line, its processor time and memory over AWAY_SECONDS, and how soon Escape ends it.
// First, side by side in one run, servo-cam and GStreamer's leanest viewer
// (gst-launch-1.0 v4l2src ! videoconvert ! ximagesink sync=false, jpegdec before videoconvert
// for MJPEG) where gst-launch-1.0 and its v4l2src are installed: for each the processor time
// per frame shown (the whole process's, less the emulated camera's own thread that makes the
// frames), frames shown of those made, threads, wake-ups a second and a frame, user-mode
// instructions a frame where perf can count them, anonymous and resident memory, and
// servo-cam's time per frame against the peer's, for 640x480 YUYV and MJPEG and 1280x720 and
// 1920x1080 MJPEG: the two take turns over five rounds, and the round with the median ratio
// is shown, with the lowest and highest. Prints Markdown tables.
// With --instructions, only the same two viewers on those cameras, each in turn under
// valgrind's callgrind at a few frames a second: the instructions a frame shown of all
// threads but the emulated camera's, counted while frames flow (servo-cam's split into its
// main thread, its camera thread and the rest), and servo-cam's against the peer's.
//
// Usage: camera_latency [SECONDS [AWAY_SECONDS]]   (sampling per run, 5 and 30 by default)
//        camera_latency --side-by-side [SECONDS [AWAY_SECONDS]]   (the first and last tables)
//        camera_latency --instructions [SECONDS]   (counted per run, 40 by default)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera_log.h"
#include "camera_run.h"
#include "harness.h"
#include "pty_pair.h"
#include "window_probe.h"

namespace {

using camera_stamp::CameraLog;
using camera_stamp::Nanoseconds;
using camera_stamp::Sample;
using support::Milliseconds;

// Every probe here is opened with this size, and the side-by-side rows name it in their text, so
// the two have to change together.
const cv::Size kPicture(640, 480);
// Each wait gets the full 15 s of its own: first for the window, then for the first readable frame
// number, or for the loss line in measureAway.
constexpr Milliseconds kLiveTimeout(15000);
// Passes between the first readable number and the first usage reading, so start-up work stays out
// of the steady figures.
constexpr Milliseconds kSettle(1000);
// At 60 frames a second a frame lasts 16.7 ms, so sampling every 2 ms sees each one several times
// and places its arrival closely.
constexpr std::chrono::microseconds kSampleEvery(2000);
// Has to hold kBeforeDrag, the drag, the last pause and the recovery; a recovery that ends later
// is printed as not within this time.
constexpr Milliseconds kDragSampling(3000);
// Gives the sampler a lead, so dragFigures knows which picture was on screen before the slider
// moved.
constexpr Milliseconds kBeforeDrag(300);
// The 100 ms that easy_loop.cpp sleeps in its slider callback, in nanoseconds; a change to either
// needs the other changed too.
constexpr Nanoseconds kSliderPause = 100'000'000;
// Six times the slider pause, so the gap between two changes of one drag is not taken for the
// drag's end.
constexpr Milliseconds kQuiet(600);
constexpr double kPerMillisecond = 1e6;
// Once the camera is away: the loss reported, a reopen under way.
constexpr Milliseconds kAwayWarmUp(2000);

enum class Program { ServoCam, EasyLoop };

struct Figures {
  double onScreenMs = 0;
  double atPaintMs = 0;
  double distinctPerSecond = 0;
  double dropPercent = 0;
  // Unlike the figures in ViewerFigures, this still includes the emulated camera's own thread.
  double cpuPercent = 0;             // of one core
  double cpuPerFrameMs = 0;          // processor time per distinct frame shown
  double firstAfterDragFrames = -1;  // -1: none seen
  double currentAfterDragMs = -1;    // -1: not within the sampling
};

// The process id keeps two benchmarks running at once apart. Within one run the same word gives
// the same path, so programs that share a log name must run one after the other.
std::string scratch(const std::string& what) {
  return "/tmp/servo-cam-latency-" + std::to_string(::getpid()) + "-" + what;
}

struct PaintEntry {
  std::uint32_t number;
  Nanoseconds at;
};

std::vector<PaintEntry> readPaintLog(const std::string& path) {
  std::vector<PaintEntry> entries;
  if (std::FILE* file = std::fopen(path.c_str(), "re")) {
    unsigned number = 0;
    long long at = 0;
    while (std::fscanf(file, "paint %u %lld\n", &number, &at) == 2) {
      entries.push_back({number, at});
    }
    std::fclose(file);
  }
  return entries;
}

double meanPaintAge(const std::vector<PaintEntry>& entries, const CameraLog& log, Nanoseconds from,
                    Nanoseconds to) {
  double sum = 0;
  int count = 0;
  for (const PaintEntry& entry : entries) {
    if (entry.at >= from && entry.at <= to) {
      sum += static_cast<double>(entry.at - log.takenAt(entry.number)) / kPerMillisecond;
      ++count;
    }
  }
  return count > 0 ? sum / count : 0;
}

// dragFigures compares the result with Sample::at, so support::Clock and the samples have to count
// from the same epoch.
Nanoseconds nanoseconds(support::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// After the last slider pause ends: how many frames old the first new picture is when it
// appears, and how long until the picture on screen is at most two frames old.
void dragFigures(const std::vector<Sample>& samples, const CameraLog& log, Nanoseconds pauseEnd,
                 Figures& figures) {
  // Stays empty if no number was readable before the pause ended; the first numbered sample after
  // it then counts as new, since an empty optional differs from a set one.
  std::optional<std::uint32_t> atPauseEnd;
  bool firstSeen = false;
  for (const Sample& sample : samples) {
    if (!sample.number) {
      continue;
    }
    const Nanoseconds age = sample.at - log.takenAt(*sample.number);
    // Samples come in time order and each one up to the pause's end overwrites the last, so the
    // picture on screen at that moment is what remains.
    if (sample.at <= pauseEnd) {
      atPauseEnd = sample.number;
      continue;
    }
    // At 30 frames a second, with the pause ending at 1000 ms: if frame 40 stays up until frame
    // 41, taken at 900 ms, appears at 1010 ms, the age is 110 ms, or 3.3 frames.
    if (!firstSeen && sample.number != atPauseEnd) {
      firstSeen = true;
      figures.firstAfterDragFrames = static_cast<double>(age) / static_cast<double>(log.period);
    }
    // Waits for firstSeen so that the picture left over from the pause cannot pass as recovery. At
    // 30 frames a second the limit is 66.7 ms: a frame taken at 1100 ms and seen at 1160 ms is 60
    // ms old, so with the pause ending at 1000 ms the result is 160 ms. One sample may meet both
    // tests.
    if (firstSeen && age <= 2 * log.period) {
      figures.currentAfterDragMs = static_cast<double>(sample.at - pauseEnd) / kPerMillisecond;
      return;
    }
  }
}

camera_stamp::CameraSettings atRate(int fps) {
  camera_stamp::CameraSettings camera;
  camera.framesPerSecond = fps;
  return camera;
}

std::optional<Figures> measure(const harness::VirtualDisplay& display, Program which,
                               camera_stamp::CameraSettings camera, Milliseconds sampling) {
  camera.logPath = scratch("camera.txt");
  const std::string paintLog = scratch("paint.txt");
  support::PtyPair port;
  port.startReading();
  support::ProcessOptions options;
  if (which == Program::ServoCam) {
    options = harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.slavePath());
  } else {
    options.command = {EASY_LOOP_BINARY};
    options.display = display.name();
    options.environment = harness::kProgramEnvironment;
  }
  options = camera_stamp::withCamera(
      options, std::string(V4L2_CAMERA_LIBRARY) + ":" + PAINT_PROBE_LIBRARY, camera);
  options.environment.push_back("PAINT_PROBE_LOG=" + paintLog);
  support::Process program;
  if (const support::Outcome started = program.start(options); !started.ok) {
    std::fprintf(stderr, "cannot start: %s\n", started.reason.c_str());
    return std::nullopt;
  }
  if (which == Program::ServoCam) {
    program.output().waitFor(harness::kOkLine, harness::kStartTimeout);
    port.closeSlave();
  }
  const auto window =
      harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kLiveTimeout);
  camera_stamp::WindowProbe probe;
  if (!window || !probe.open(display.name(), *window, kPicture).ok ||
      !support::waitUntil([&] { return probe.shownNumber().has_value(); }, kLiveTimeout,
                          Milliseconds(50))) {
    std::fprintf(stderr, "no live picture; stderr: %s\n", program.errors().text().c_str());
    return std::nullopt;
  }

  std::this_thread::sleep_for(kSettle);
  const auto usageBefore = camera_stamp::processUsage(program.id());
  const std::vector<Sample> steady = camera_stamp::sampleWindow(probe, sampling, kSampleEvery);
  const auto usageAfter = camera_stamp::processUsage(program.id());
  Figures figures;

  // The easy loop has one slider; waitForSliderTracks keeps the shot unless it finds two.
  const std::vector<harness::SliderTrack> tracks = harness::waitForSliderTracks(
      display.name(), *window, scratch("tracks.png"), harness::kPaintTimeout);
  ::unlink(scratch("tracks.png").c_str());
  if (!tracks.empty()) {
    std::vector<Sample> dragSamples;
    std::thread sampler(
        [&] { dragSamples = camera_stamp::sampleWindow(probe, kDragSampling, kSampleEvery); });
    std::this_thread::sleep_for(kBeforeDrag);
    harness::dragSliderToEnd(display.name(), *window, tracks[0], harness::SliderEnd::Right);
    const support::TimedReader& changes =
        which == Program::ServoCam ? port.far() : program.output();
    changes.waitForQuiet(kQuiet, harness::kDragTimeout);
    sampler.join();
    const std::vector<support::TimedChunk> chunks = changes.chunks();
    if (!chunks.empty()) {
      dragFigures(dragSamples, camera_stamp::readCameraLog(camera.logPath),
                  nanoseconds(chunks.back().at) + kSliderPause, figures);
    }
  }
  harness::pressKey(display.name(), *window, "Escape");
  program.waitForExit(harness::kExitTimeout);

  const CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  const camera_stamp::AgeFigures steadyFigures = camera_stamp::ageFigures(steady, log);
  figures.onScreenMs = steadyFigures.meanAgeMs;
  figures.distinctPerSecond = steadyFigures.distinctPerSecond;
  const double sampledSeconds = static_cast<double>(steady.back().at - steady.front().at) / 1e9;
  if (usageBefore && usageAfter && sampledSeconds > 0) {
    const double cpuSeconds = usageAfter->cpuSeconds - usageBefore->cpuSeconds;
    figures.cpuPercent = 100.0 * cpuSeconds / sampledSeconds;
    if (figures.distinctPerSecond > 0) {
      figures.cpuPerFrameMs = 1000.0 * cpuSeconds / (figures.distinctPerSecond * sampledSeconds);
    }
  }
  if (steadyFigures.framesTaken > 0) {
    figures.dropPercent = 100.0 * static_cast<double>(steadyFigures.drops) /
                          static_cast<double>(steadyFigures.framesTaken);
  }
  figures.atPaintMs =
      meanPaintAge(readPaintLog(paintLog), log, steady.front().at, steady.back().at);
  ::unlink(camera.logPath.c_str());
  ::unlink(paintLog.c_str());
  return figures;
}

// ------------------------------------------------------------------ side by side

enum class Viewer { ServoCam, GStreamer };

struct ViewerFigures {
  double cpuPerFrameMs = 0;  // less the camera thread's
  double shownPerSecond = 0;
  double madePerSecond = 0;
  int threads = 0;
  double wakeUpsPerSecond = 0;
  double wakeUpsPerFrame = 0;
  std::optional<double> instructionsPerFrame;  // user mode, less the camera thread's
  double anonymousMegabytes = 0;
  double residentMegabytes = 0;
};

// Whether perf counts instructions here: a virtual machine often has no counters for it.
bool instructionsCountable() {
  const support::ToolResult result =
      support::runTool({"perf", "stat", "-x,", "-e", "instructions:u", "true"});
  return result.succeeded() && std::isdigit(static_cast<unsigned char>(result.errors[0])) != 0;
}

// The user-mode instructions of all of process's threads but the emulated camera's over
// duration, from perf's per-thread counts ("name-tid,count,...").
std::optional<double> countInstructions(pid_t process, Milliseconds duration) {
  const std::string seconds = std::to_string(static_cast<double>(duration.count()) / 1000.0);
  const support::ToolResult result =
      support::runTool({"perf", "stat", "-x,", "--per-thread", "-e", "instructions:u", "-p",
                        std::to_string(process), "--", "sleep", seconds},
                       {}, duration + Milliseconds(10000));
  if (!result.succeeded()) {
    return std::nullopt;
  }
  double total = 0;
  std::istringstream lines(result.errors);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t comma = line.find(',');
    if (comma == std::string::npos || line.rfind(camera_stamp::kCameraThreadName, 0) == 0) {
      continue;
    }
    total += std::atof(line.c_str() + comma + 1);
  }
  return total;
}

// Anchored at both ends, so a longer title that merely contains the name does not match.
constexpr const char* kGStreamerWindowPattern = "^gst-launch-1.0$";

// gst-inspect-1.0 fails for an element it cannot find, which tells a missing v4l2src apart from a
// missing GStreamer; the reason is printed above the table.
support::Outcome gstreamerAvailable() {
  if (const support::Outcome tool = support::toolAvailable("gst-launch-1.0"); !tool.ok) {
    return tool;
  }
  if (!support::runTool({"gst-inspect-1.0", "v4l2src"}).succeeded()) {
    return support::Outcome::failure("GStreamer's v4l2src is not installed");
  }
  return {};
}

std::vector<std::string> gstreamerPipeline(const camera_stamp::CameraSettings& camera) {
  std::vector<std::string> command{"gst-launch-1.0", "-q", "v4l2src", "!"};
  // videoconvert takes raw video only, so JPEG frames must be decoded first. The text has to match
  // the format in printSideBySide's rows exactly.
  if (camera.format == "MJPEG") {
    command.insert(command.end(), {"jpegdec", "!"});
  }
  // With sync=false the sink shows each frame as it arrives instead of holding it until its
  // timestamp is due.
  command.insert(command.end(), {"videoconvert", "!", "ximagesink", "sync=false"});
  return command;
}

// The viewer on display with the emulated camera preloaded, run under runner (a tool and its
// options, before the viewer's own command) when one is given.
support::ProcessOptions viewerOptions(const harness::VirtualDisplay& display, Viewer viewer,
                                      const camera_stamp::CameraSettings& camera,
                                      const std::string& port,
                                      const std::vector<std::string>& runner) {
  support::ProcessOptions options;
  if (viewer == Viewer::ServoCam) {
    options = harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port);
  } else {
    options.command = gstreamerPipeline(camera);
    options.display = display.name();
  }
  options.command.insert(options.command.begin(), runner.begin(), runner.end());
  return camera_stamp::withCamera(options, V4L2_CAMERA_LIBRARY, camera);
}

// Starts the viewer and waits, up to patience for each step, for its window to show the
// camera's pictures; the window then, or nothing once the viewer is ended again.
std::optional<harness::WindowId> startViewer(const harness::VirtualDisplay& display, Viewer viewer,
                                             const support::ProcessOptions& options,
                                             support::Process& program, support::PtyPair& port,
                                             camera_stamp::WindowProbe& probe, cv::Size picture,
                                             Milliseconds patience) {
  if (const support::Outcome started = program.start(options); !started.ok) {
    std::fprintf(stderr, "cannot start: %s\n", started.reason.c_str());
    return std::nullopt;
  }
  if (viewer == Viewer::ServoCam) {
    program.output().waitFor(harness::kOkLine, patience);
    port.closeSlave();
  }
  const auto window = harness::waitForWindow(
      display.name(),
      viewer == Viewer::ServoCam ? harness::kCaptureWindowPattern : kGStreamerWindowPattern,
      patience);
  if (!window || !probe.open(display.name(), *window, picture, viewer == Viewer::ServoCam).ok ||
      !support::waitUntil([&] { return probe.shownNumber().has_value(); }, patience,
                          Milliseconds(50))) {
    std::fprintf(stderr, "no live picture; stderr: %s\n", program.errors().text().c_str());
    program.terminate(harness::kExitTimeout);
    return std::nullopt;
  }
  return window;
}

// Escape for servo-cam; the peer has no key of its own to end it.
void endViewer(const harness::VirtualDisplay& display, Viewer viewer, harness::WindowId window,
               support::Process& program) {
  if (viewer == Viewer::ServoCam) {
    harness::pressKey(display.name(), window, "Escape");
    program.waitForExit(harness::kExitTimeout);
  } else {
    program.terminate(harness::kExitTimeout);
  }
}

std::optional<ViewerFigures> measureViewer(const harness::VirtualDisplay& display, Viewer viewer,
                                           camera_stamp::CameraSettings camera, cv::Size picture,
                                           Milliseconds sampling, bool countable) {
  camera.logPath = scratch("camera.txt");
  support::PtyPair port;
  port.startReading();
  support::Process program;
  camera_stamp::WindowProbe probe;
  const auto window =
      startViewer(display, viewer, viewerOptions(display, viewer, camera, port.slavePath(), {}),
                  program, port, probe, picture, harness::kStartTimeout);
  if (!window) {
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  const auto usageBefore = camera_stamp::processUsage(program.id());
  const auto threadsBefore = camera_stamp::threadCounts(program.id());
  std::optional<double> instructions;
  std::thread counter;
  if (countable) {
    counter = std::thread([&] { instructions = countInstructions(program.id(), sampling); });
  }
  const std::vector<Sample> samples = camera_stamp::sampleWindow(probe, sampling, kSampleEvery);
  if (counter.joinable()) {
    counter.join();
  }
  const auto usageAfter = camera_stamp::processUsage(program.id());
  const auto threadsAfter = camera_stamp::threadCounts(program.id());
  endViewer(display, viewer, *window, program);
  const CameraLog log = camera_stamp::readCameraLog(camera.logPath);
  ::unlink(camera.logPath.c_str());
  if (!usageBefore || !usageAfter || !threadsBefore || !threadsAfter || samples.size() < 2) {
    return std::nullopt;
  }
  const camera_stamp::AgeFigures age = camera_stamp::ageFigures(samples, log);
  const double seconds = static_cast<double>(samples.back().at - samples.front().at) / 1e9;
  const double cpuSeconds = (usageAfter->cpuSeconds - usageBefore->cpuSeconds) -
                            (threadsAfter->cameraCpuSeconds - threadsBefore->cameraCpuSeconds);
  ViewerFigures figures;
  figures.shownPerSecond = age.distinctPerSecond;
  figures.madePerSecond = static_cast<double>(age.framesTaken) / seconds;
  if (age.distinctPerSecond > 0) {
    figures.cpuPerFrameMs = 1000.0 * cpuSeconds / (age.distinctPerSecond * seconds);
  }
  figures.threads = threadsAfter->threads;
  figures.wakeUpsPerSecond =
      static_cast<double>(threadsAfter->wakeUps - threadsBefore->wakeUps) / seconds;
  if (age.distinctPerSecond > 0) {
    const double framesShown = age.distinctPerSecond * seconds;
    figures.wakeUpsPerFrame = figures.wakeUpsPerSecond / age.distinctPerSecond;
    if (instructions) {
      figures.instructionsPerFrame = *instructions / framesShown;
    }
  }
  figures.anonymousMegabytes = static_cast<double>(usageAfter->anonymousKilobytes) / 1024.0;
  figures.residentMegabytes = static_cast<double>(usageAfter->residentKilobytes) / 1024.0;
  return figures;
}

void printViewerRow(const std::string& camera, const char* viewer,
                    const std::optional<ViewerFigures>& figures, const std::string& ratio) {
  if (!figures) {
    std::printf("| %s | %s | failed | | | | | | | |\n", camera.c_str(), viewer);
    std::fflush(stdout);
    return;
  }
  char instructions[32] = "n/a";
  if (figures->instructionsPerFrame) {
    std::snprintf(instructions, sizeof instructions, "%.1f M",
                  *figures->instructionsPerFrame / 1e6);
  }
  std::printf(
      "| %s | %s | %.2f ms | %s | %.1f of %.1f | %d | %.0f, %.1f | %s | %.1f MB | %.0f MB |\n",
      camera.c_str(), viewer, figures->cpuPerFrameMs, ratio.c_str(), figures->shownPerSecond,
      figures->madePerSecond, figures->threads, figures->wakeUpsPerSecond, figures->wakeUpsPerFrame,
      instructions, figures->anonymousMegabytes, figures->residentMegabytes);
  std::fflush(stdout);
}

// One round: each viewer in turn on the same camera, servo-cam first.
struct Round {
  ViewerFigures ours;
  ViewerFigures theirs;
  double ratio = 0;  // ours.cpuPerFrameMs / theirs.cpuPerFrameMs
};

// The figures move by a fifth from one run to the next as the machine's caches and clock do,
// so the viewers take turns, several rounds, and the round with the median ratio stands for
// them all, beside the spread.
constexpr int kSideBySideRounds = 5;

std::vector<Round> measureRounds(const harness::VirtualDisplay& display,
                                 const camera_stamp::CameraSettings& camera, cv::Size picture,
                                 Milliseconds sampling, bool countable) {
  std::vector<Round> rounds;
  for (int round = 0; round < kSideBySideRounds; ++round) {
    const std::optional<ViewerFigures> ours =
        measureViewer(display, Viewer::ServoCam, camera, picture, sampling, countable);
    const std::optional<ViewerFigures> theirs =
        measureViewer(display, Viewer::GStreamer, camera, picture, sampling, countable);
    if (ours && theirs && theirs->cpuPerFrameMs > 0) {
      rounds.push_back({*ours, *theirs, ours->cpuPerFrameMs / theirs->cpuPerFrameMs});
    }
  }
  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
  return rounds;
}

// Needs at least one round. Those five ratios give "1.00 x (0.80 to 1.30, 5 rounds)"; with an even
// number the upper of the two middle rounds is taken.
std::string ratioText(const std::vector<Round>& rounds) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2f x (%.2f to %.2f, %zu rounds)",
                rounds[rounds.size() / 2].ratio, rounds.front().ratio, rounds.back().ratio,
                rounds.size());
  return text;
}

// A camera of the side-by-side tables, which offers one size alone.
struct CameraRow {
  const char* name;
  const char* format;
  int fps;
  cv::Size size;
};

camera_stamp::CameraSettings cameraOf(const CameraRow& row) {
  camera_stamp::CameraSettings camera = atRate(row.fps);
  camera.format = row.format;
  camera.sizes = std::to_string(row.size.width) + "x" + std::to_string(row.size.height);
  return camera;
}

void printSideBySide(const harness::VirtualDisplay& display, Milliseconds sampling) {
  const support::Outcome peer = gstreamerAvailable();
  if (!peer.ok) {
    std::printf("(no GStreamer peer: %s)\n\n", peer.reason.c_str());
  }
  const bool countable = instructionsCountable();
  std::printf(
      "| camera | viewer | CPU per frame shown | against the peer | frames shown of made, "
      "per second | threads | wake-ups a second, a frame | instructions a frame | anonymous | "
      "resident |\n|---|---|---|---|---|---|---|---|---|---|\n");
  const CameraRow rows[] = {{"640x480 YUYV 30 fps", "YUYV", 30, kPicture},
                            {"640x480 YUYV 60 fps", "YUYV", 60, kPicture},
                            {"640x480 MJPEG 30 fps", "MJPEG", 30, kPicture},
                            {"1280x720 MJPEG 30 fps", "MJPEG", 30, {1280, 720}},
                            {"1920x1080 MJPEG 30 fps", "MJPEG", 30, {1920, 1080}}};
  for (const CameraRow& row : rows) {
    const camera_stamp::CameraSettings camera = cameraOf(row);
    if (!peer.ok) {
      printViewerRow(
          row.name, "servo-cam",
          measureViewer(display, Viewer::ServoCam, camera, row.size, sampling, countable), "");
      continue;
    }
    const std::vector<Round> rounds = measureRounds(display, camera, row.size, sampling, countable);
    if (rounds.empty()) {
      printViewerRow(row.name, "servo-cam", std::nullopt, "");
      printViewerRow(row.name, "GStreamer", std::nullopt, "");
      continue;
    }
    const Round& median = rounds[rounds.size() / 2];
    printViewerRow(row.name, "servo-cam", median.ours, ratioText(rounds));
    printViewerRow(row.name, "GStreamer", median.theirs, "1 x");
  }
  std::printf("\n");
}

// ------------------------------------------------------------------ instructions, counted

// Callgrind counts every instruction a thread runs, the same from one run to the next, where
// processor times here move by a fifth. It starts with its instrumentation off, so start-up
// runs at near full speed and costs nothing; it is switched on once frames flow, and the
// counts are dumped, one file a thread, when the sampling ends.
constexpr const char* kCallgrindOut = "callgrind.out";
// The files of the first dump: callgrind.out.1-01 for thread 1.
constexpr const char* kFirstDumpPrefix = "callgrind.out.1-";
// Under callgrind the start and the first pictures take several times as long.
constexpr Milliseconds kCallgrindPatience(90000);

// Functions that tell a thread by what it runs: the emulated camera's clock alone ticks, and
// servo-cam's camera thread alone reads the V4L2 device.
constexpr const char* kEmulatedCameraMark = "(anonymous namespace)::Camera::tick(";
constexpr const char* kViewerCameraMark = "V4l2Camera::read(";

support::Outcome callgrindAvailable() {
  const support::Outcome valgrind = support::toolAvailable("valgrind");
  return valgrind.ok ? support::toolAvailable("callgrind_control") : valgrind;
}

std::vector<std::string> callgrindRunner(const std::string& outFile) {
  return {"valgrind",
          "-q",
          "--tool=callgrind",
          "--separate-threads=yes",
          "--instr-atstart=no",
          "--compress-strings=no",  // the functions' names written out in every file
          "--callgrind-out-file=" + outFile};
}

enum class ThreadKind { Main, ViewerCamera, EmulatedCamera, Other };

struct ThreadProfile {
  ThreadKind kind = ThreadKind::Other;
  double instructions = 0;
};

// One thread's file of a callgrind dump: its "thread:" number, its "totals:" (Ir is the only
// event collected) and the functions it ran ("fn=NAME").
ThreadProfile readThreadProfile(const std::filesystem::path& file) {
  std::ifstream lines(file);
  ThreadProfile profile;
  bool main = false;
  bool viewerCamera = false;
  bool emulatedCamera = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("thread: ", 0) == 0) {
      main = std::atoi(line.c_str() + std::strlen("thread: ")) == 1;
    } else if (line.rfind("totals: ", 0) == 0) {
      profile.instructions = std::atof(line.c_str() + std::strlen("totals: "));
    } else if (line.rfind("fn=", 0) == 0) {
      emulatedCamera = emulatedCamera || line.find(kEmulatedCameraMark) != std::string::npos;
      viewerCamera = viewerCamera || line.find(kViewerCameraMark) != std::string::npos;
    }
  }
  if (emulatedCamera) {
    profile.kind = ThreadKind::EmulatedCamera;
  } else if (main) {
    profile.kind = ThreadKind::Main;
  } else if (viewerCamera) {
    profile.kind = ThreadKind::ViewerCamera;
  }
  return profile;
}

std::vector<ThreadProfile> readFirstDump(const std::filesystem::path& directory) {
  std::vector<ThreadProfile> profiles;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().filename().string().rfind(kFirstDumpPrefix, 0) == 0) {
      profiles.push_back(readThreadProfile(entry.path()));
    }
  }
  return profiles;
}

// The instructions of the sampled seconds: the viewer's main thread, servo-cam's camera
// thread, all the others but the emulated camera's.
struct ThreadInstructions {
  double main = 0;
  double camera = 0;
  double rest = 0;
  double total() const { return main + camera + rest; }
};

// Nothing unless exactly one thread is the emulated camera's: else it cannot be left out.
std::optional<ThreadInstructions> instructionsByThread(const std::vector<ThreadProfile>& profiles) {
  ThreadInstructions instructions;
  int emulatedCameras = 0;
  for (const ThreadProfile& profile : profiles) {
    switch (profile.kind) {
      case ThreadKind::Main:
        instructions.main += profile.instructions;
        break;
      case ThreadKind::ViewerCamera:
        instructions.camera += profile.instructions;
        break;
      case ThreadKind::EmulatedCamera:
        ++emulatedCameras;
        break;
      case ThreadKind::Other:
        instructions.rest += profile.instructions;
        break;
    }
  }
  if (emulatedCameras != 1) {
    return std::nullopt;
  }
  return instructions;
}

struct CountedFigures {
  // Distinct frames that came on screen while counted; not the one already there when the
  // counting began, whose work was done before.
  std::size_t shown = 0;
  // Frames made from that one to the last shown: all were shown when it equals shown. A
  // backlog the viewer catches up on counts as its own work (the frames it shows were made
  // before the counting began), which the clock's ticks over the seconds would not tell.
  std::size_t made = 0;
  ThreadInstructions instructions;
};

CountedFigures framesOf(const std::vector<Sample>& samples) {
  std::optional<std::uint32_t> first;
  std::set<std::uint32_t> later;
  for (const Sample& sample : samples) {
    if (!sample.number) {
      continue;
    }
    if (!first) {
      first = sample.number;
    } else if (*sample.number != *first) {
      later.insert(*sample.number);
    }
  }
  CountedFigures figures;
  if (!later.empty()) {
    figures.shown = later.size();
    figures.made = *later.rbegin() - *first;
  }
  return figures;
}

bool callgrindCommand(pid_t process, const std::vector<std::string>& command) {
  std::vector<std::string> full{"callgrind_control"};
  full.insert(full.end(), command.begin(), command.end());
  full.push_back(std::to_string(process));
  const support::ToolResult result = support::runTool(full);
  if (!result.succeeded()) {
    std::fprintf(stderr, "callgrind_control %s: %s%s\n", command.front().c_str(),
                 result.output.c_str(), result.errors.c_str());
  }
  return result.succeeded();
}

std::optional<CountedFigures> countViewer(const harness::VirtualDisplay& display, Viewer viewer,
                                          const camera_stamp::CameraSettings& camera,
                                          cv::Size picture, Milliseconds sampling) {
  const std::filesystem::path dumps = scratch("callgrind");
  std::filesystem::create_directory(dumps);
  support::PtyPair port;
  port.startReading();
  support::Process program;
  camera_stamp::WindowProbe probe;
  const support::ProcessOptions options = viewerOptions(display, viewer, camera, port.slavePath(),
                                                        callgrindRunner(dumps / kCallgrindOut));
  const auto window =
      startViewer(display, viewer, options, program, port, probe, picture, kCallgrindPatience);
  std::vector<Sample> samples;
  bool dumped = false;
  if (window) {
    std::this_thread::sleep_for(kSettle);
    if (callgrindCommand(program.id(), {"-i", "on"})) {
      samples = camera_stamp::sampleWindow(probe, sampling, kSampleEvery);
      dumped = callgrindCommand(program.id(), {"-d"});
    }
    endViewer(display, viewer, *window, program);
  }
  const std::optional<ThreadInstructions> instructions =
      dumped ? instructionsByThread(readFirstDump(dumps)) : std::nullopt;
  std::filesystem::remove_all(dumps);
  if (!instructions) {
    if (dumped) {
      std::fprintf(stderr, "callgrind's dump has no single thread of the emulated camera\n");
    }
    return std::nullopt;
  }
  CountedFigures figures = framesOf(samples);
  figures.instructions = *instructions;
  return figures;
}

std::string millions(double instructions) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M", instructions / 1e6);
  return text;
}

std::string shownOfMade(const CountedFigures& figures) {
  return std::to_string(figures.shown) + " of " + std::to_string(figures.made) +
         (figures.shown < figures.made ? " (not all shown)" : "");
}

void printCountedRow(const std::string& camera, Viewer viewer,
                     const std::optional<CountedFigures>& figures, const std::string& ratio) {
  const char* name = viewer == Viewer::ServoCam ? "servo-cam" : "GStreamer";
  if (!figures || figures->shown == 0) {
    std::printf("| %s | %s | failed | | | | | |\n", camera.c_str(), name);
  } else {
    const auto perFrame = [&](double instructions) {
      return millions(instructions / static_cast<double>(figures->shown));
    };
    const ThreadInstructions& counted = figures->instructions;
    const bool split = viewer == Viewer::ServoCam;
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", camera.c_str(), name,
                shownOfMade(*figures).c_str(), perFrame(counted.total()).c_str(),
                split ? perFrame(counted.main).c_str() : "",
                split ? perFrame(counted.camera).c_str() : "",
                split ? perFrame(counted.rest).c_str() : "", ratio.c_str());
  }
  std::fflush(stdout);
}

double instructionsPerFrame(const CountedFigures& figures) {
  return figures.instructions.total() /
         static_cast<double>(std::max<std::size_t>(figures.shown, 1));
}

// Frame rates callgrind keeps up with: each viewer shows every frame the camera makes.
const CameraRow kCountedRows[] = {{"640x480 YUYV 5 fps", "YUYV", 5, kPicture},
                                  {"640x480 MJPEG 5 fps", "MJPEG", 5, kPicture},
                                  {"1280x720 MJPEG 2 fps", "MJPEG", 2, {1280, 720}},
                                  {"1920x1080 MJPEG 1 fps", "MJPEG", 1, {1920, 1080}}};

void printInstructions(const harness::VirtualDisplay& display, Milliseconds sampling) {
  const support::Outcome peer = gstreamerAvailable();
  if (!peer.ok) {
    std::printf("(no GStreamer peer: %s)\n\n", peer.reason.c_str());
  }
  std::printf(
      "| camera | viewer | frames shown of made | instructions a frame shown | main thread | "
      "camera thread | the rest | against the peer |\n|---|---|---|---|---|---|---|---|\n");
  for (const CameraRow& row : kCountedRows) {
    const camera_stamp::CameraSettings camera = cameraOf(row);
    const std::optional<CountedFigures> ours =
        countViewer(display, Viewer::ServoCam, camera, row.size, sampling);
    std::optional<CountedFigures> theirs;
    if (peer.ok) {
      theirs = countViewer(display, Viewer::GStreamer, camera, row.size, sampling);
    }
    std::string ratio;
    if (ours && theirs && ours->shown > 0 && theirs->shown > 0) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f x",
                    instructionsPerFrame(*ours) / instructionsPerFrame(*theirs));
      ratio = text;
    }
    printCountedRow(row.name, Viewer::ServoCam, ours, ratio);
    if (peer.ok) {
      printCountedRow(row.name, Viewer::GStreamer, theirs, "1 x");
    }
  }
}

std::string dragText(const Figures& figures) {
  char text[96];
  if (figures.firstAfterDragFrames < 0) {
    return "none seen";
  }
  // The bar inside the text splits it over the table's last two columns, as in "3.3 frames old |
  // 160 ms".
  if (figures.currentAfterDragMs < 0) {
    std::snprintf(text, sizeof text, "%.1f frames old | not within %lld ms",
                  figures.firstAfterDragFrames, static_cast<long long>(kDragSampling.count()));
  } else {
    std::snprintf(text, sizeof text, "%.1f frames old | %.0f ms", figures.firstAfterDragFrames,
                  figures.currentAfterDragMs);
  }
  return text;
}

// A camera that is away or holds up while servo-cam runs.
struct AwayFigures {
  double dragToLineMs = -1;  // -1: the drag sent nothing
  double cpuPercent = 0;     // less the camera thread's
  double wakeUpsPerSecond = 0;
  int threads = 0;
  // Resident memory after the sampling less that before it, so it is negative if the program gave
  // memory back.
  long memoryGrownKilobytes = 0;
  double escapeToExitMs = -1;  // -1: it did not end
};

// With no camera settings, servo-cam runs without the emulated camera. Either way the measuring
// starts only after servo-cam has reported that no frame comes.
std::optional<AwayFigures> measureAway(const harness::VirtualDisplay& display,
                                       const std::optional<camera_stamp::CameraSettings>& camera,
                                       Milliseconds sampling) {
  support::PtyPair port;
  port.startReading();
  support::ProcessOptions options =
      harness::programOnDisplay(SERVO_CAM_BINARY, display.name(), port.slavePath());
  // As on a user's machine: OpenCV's own choice of back end may try them all.
  options.environment = {"QT_QPA_PLATFORM=xcb"};
  if (camera) {
    options = camera_stamp::withCamera(options, V4L2_CAMERA_LIBRARY, *camera);
  }
  support::Process program;
  if (const support::Outcome started = program.start(options); !started.ok) {
    std::fprintf(stderr, "cannot start: %s\n", started.reason.c_str());
    return std::nullopt;
  }
  program.output().waitFor(harness::kOkLine, harness::kStartTimeout);
  port.closeSlave();
  const auto window =
      harness::waitForWindow(display.name(), harness::kCaptureWindowPattern, kLiveTimeout);
  // Without this wait the stalled camera, which delivers frames at first, would be measured while
  // still working.
  if (!window || !program.errors().waitFor(harness::kNoFrameLine, kLiveTimeout)) {
    std::fprintf(stderr, "no loss; stderr: %s\n", program.errors().text().c_str());
    return std::nullopt;
  }
  AwayFigures figures;
  std::this_thread::sleep_for(kAwayWarmUp);
  const std::vector<harness::SliderTrack> tracks = harness::waitForSliderTracks(
      display.name(), *window, scratch("tracks.png"), harness::kPaintTimeout);
  ::unlink(scratch("tracks.png").c_str());
  if (!tracks.empty()) {
    // Taken before the drag is started, so the figure includes the time it takes to press and move
    // the pointer.
    const support::Clock::time_point dragAt = support::Clock::now();
    harness::dragSliderToEnd(display.name(), *window, tracks[0], harness::SliderEnd::Right);
    port.far().waitForQuiet(kQuiet, harness::kDragTimeout);
    const std::vector<support::TimedChunk> chunks = port.far().chunks();
    if (!chunks.empty()) {
      // The first chunk tells when the line reacted; measure takes the last one, because there the
      // end of the final pause matters.
      figures.dragToLineMs =
          std::chrono::duration<double, std::milli>(chunks.front().at - dragAt).count();
    }
  }
  // Read only after the drag has gone quiet, so the figures are those of a program left alone with
  // its camera away.
  const auto before = camera_stamp::processUsage(program.id());
  const auto threadsBefore = camera_stamp::threadCounts(program.id());
  std::this_thread::sleep_for(sampling);
  const auto after = camera_stamp::processUsage(program.id());
  const auto threadsAfter = camera_stamp::threadCounts(program.id());
  if (before && after && threadsBefore && threadsAfter) {
    // No window is sampled here, so the time slept stands for the span.
    const double seconds = std::chrono::duration<double>(sampling).count();
    figures.cpuPercent = 100.0 *
                         (after->cpuSeconds - before->cpuSeconds -
                          (threadsAfter->cameraCpuSeconds - threadsBefore->cameraCpuSeconds)) /
                         seconds;
    figures.wakeUpsPerSecond =
        static_cast<double>(threadsAfter->wakeUps - threadsBefore->wakeUps) / seconds;
    figures.threads = threadsAfter->threads;
    figures.memoryGrownKilobytes = after->residentKilobytes - before->residentKilobytes;
  }
  const support::Clock::time_point escapeAt = support::Clock::now();
  harness::pressKey(display.name(), *window, "Escape");
  // The clock started before the key was sent, so the figure covers its delivery too; if the
  // program outlasts the timeout, the -1 stays.
  if (program.exitWithin(harness::kExitTimeout)) {
    figures.escapeToExitMs =
        std::chrono::duration<double, std::milli>(support::Clock::now() - escapeAt).count();
  }
  if (camera) {
    ::unlink(camera->logPath.c_str());
  }
  return figures;
}

// The misbehaving cameras servo-cam is measured with, by what they do wrong.
struct QuirkRow {
  // A plain function pointer, so the lambdas in the table cannot capture anything; each changes
  // the settings it is handed.
  const char* name;
  void (*apply)(camera_stamp::CameraSettings&);
};

// The intervals are in seconds per frame, as V4L2 gives them: 1/5 means 5 frames a second, and 0/0
// gives no rate at all.
const QuirkRow kQuirkRows[] = {
    {"30 fps, reports 0/0", [](camera_stamp::CameraSettings& c) { c.reportedInterval = "0/0"; }},
    {"30 fps, reports 5 fps", [](camera_stamp::CameraSettings& c) { c.reportedInterval = "1/5"; }},
    {"60 fps, reports 30 fps",
     [](camera_stamp::CameraSettings& c) {
       c.framesPerSecond = 60;
       c.reportedInterval = "1/30";
     }},
    {"30 fps, no G_PARM", [](camera_stamp::CameraSettings& c) { c.noParm = true; }},
    {"30 fps, stamps 50 ms ahead", [](camera_stamp::CameraSettings& c) { c.stampShiftMs = 50; }},
    {"30 fps, wall-clock stamps",
     [](camera_stamp::CameraSettings& c) { c.stampClock = "REALTIME"; }},
    {"30 fps MJPEG, 1 in 20 empty",
     [](camera_stamp::CameraSettings& c) {
       c.format = "MJPEG";
       c.badEvery = 20;
     }},
    {"30 fps MJPEG, 1 in 10 cut short",
     [](camera_stamp::CameraSettings& c) {
       c.format = "MJPEG";
       c.badEvery = 10;
       // Replaces the default kind of bad frame, which the row before this one keeps.
       c.badKind = "TRUNCATED";
     }},
    {"2 fps", [](camera_stamp::CameraSettings& c) { c.framesPerSecond = 2; }},
    {"1 fps", [](camera_stamp::CameraSettings& c) { c.framesPerSecond = 1; }},
};

void printRow(const std::string& camera, const char* program,
              const std::optional<Figures>& figures) {
  if (!figures) {
    std::printf("| %s | %s | failed | | | | | | |\n", camera.c_str(), program);
  } else {
    std::printf("| %s | %s | %.0f ms | %.0f ms | %.1f | %.2f ms, %.1f %% | %.1f %% | %s |\n",
                camera.c_str(), program, figures->onScreenMs, figures->atPaintMs,
                figures->distinctPerSecond, figures->cpuPerFrameMs, figures->cpuPercent,
                figures->dropPercent, dragText(*figures).c_str());
  }
  std::fflush(stdout);
}

void printAges(const harness::VirtualDisplay& display, Milliseconds sampling) {
  std::printf(
      "| camera | program | age on screen | age at paint | distinct frames/s | "
      "CPU per frame shown, of a core | camera drops | first picture after a drag | "
      "current again after |\n"
      "|---|---|---|---|---|---|---|---|---|\n");
  for (int fps : {15, 30, 60}) {
    for (Program which : {Program::ServoCam, Program::EasyLoop}) {
      const char* name = which == Program::ServoCam ? "servo-cam" : "easy loop";
      printRow(std::to_string(fps) + " fps", name, measure(display, which, atRate(fps), sampling));
    }
  }
  for (const QuirkRow& row : kQuirkRows) {
    camera_stamp::CameraSettings camera = atRate(30);
    row.apply(camera);
    printRow(row.name, "servo-cam", measure(display, Program::ServoCam, camera, sampling));
  }
}

void printAway(const harness::VirtualDisplay& display, Milliseconds awaySampling) {
  std::printf(
      "\n| camera | slider drag to the line | CPU, of a core | wake-ups/s | threads | "
      "memory grown in %lld s | Escape to exit |\n|---|---|---|---|---|---|---|\n",
      static_cast<long long>(awaySampling.count() / 1000));
  camera_stamp::CameraSettings stalled;
  stalled.logPath = scratch("camera.txt");
  // Frames come for 3 s, so servo-cam gets a working camera first, and then stop for 24 hours, far
  // longer than a usual run. In milliseconds that is 86,400,000, which still fits a 32-bit int.
  stalled.stallAfterMs = 3000;
  stalled.stallForMs = 24 * 3600 * 1000;
  const std::pair<const char*, std::optional<camera_stamp::CameraSettings>> awayRows[] = {
      {"none", std::nullopt}, {"stalled", stalled}};
  for (const auto& [name, camera] : awayRows) {
    const std::optional<AwayFigures> away = measureAway(display, camera, awaySampling);
    if (!away) {
      std::printf("| %s | failed | | | | | |\n", name);
      continue;
    }
    std::printf("| %s | %.0f ms | %.1f %% | %.0f | %d | %ld kB | %.0f ms |\n", name,
                away->dragToLineMs, away->cpuPercent, away->wakeUpsPerSecond, away->threads,
                away->memoryGrownKilobytes, away->escapeToExitMs);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool sideBySideOnly = mode == "--side-by-side";
  const bool instructionsOnly = mode == "--instructions";
  if (sideBySideOnly || instructionsOnly) {
    --argc;
    ++argv;
  }
  const int defaultSeconds = instructionsOnly ? 40 : 5;
  const Milliseconds sampling((argc > 1 ? std::atoi(argv[1]) : defaultSeconds) * 1000);
  if (const support::Outcome callgrind = callgrindAvailable(); instructionsOnly && !callgrind.ok) {
    std::printf(
        "camera_latency: no instructions counted: %s (valgrind's callgrind counts them; "
        "scripts/install-deps.sh bench installs it)\n",
        callgrind.reason.c_str());
    return 0;
  }
  const Milliseconds awaySampling(argc > 2 ? std::atoi(argv[2]) * 1000 : 30000);
  if (const support::Outcome tools = harness::windowToolsAvailable(); !tools.ok) {
    std::fprintf(stderr, "camera_latency: %s\n", tools.reason.c_str());
    return 1;
  }
  if (const support::Outcome dev = support::privateDevSupported(); !dev.ok) {
    std::fprintf(stderr, "camera_latency: %s\n", dev.reason.c_str());
    return 1;
  }
  harness::VirtualDisplay display;
  // Room for a 1920x1080 picture with the sliders under it, unscaled.
  constexpr int kScreenWidth = 2560;
  constexpr int kScreenHeight = 1600;
  if (const support::Outcome started = display.start(kScreenWidth, kScreenHeight); !started.ok) {
    std::fprintf(stderr, "camera_latency: no virtual display: %s\n", started.reason.c_str());
    return 1;
  }
  if (instructionsOnly) {
    printInstructions(display, sampling);
    return 0;
  }
  printSideBySide(display, sampling);
  if (!sideBySideOnly) {
    printAges(display, sampling);
  }
  printAway(display, awaySampling);
  return 0;
}
