// An emulated V4L2 camera for tests: loaded with LD_PRELOAD into a program, it answers that
// program's open, ioctl, mmap, munmap, poll and close on the camera's device node (/dev/video0
// unless V4L2_CAMERA_DEVICE names another), as the kernel's V4L2 documentation describes a
// capture device with memory-mapped streaming I/O; select and poll see an eventfd that is
// readable while a filled buffer waits. Everything else goes to the C library.
//
// The driver's buffer queue runs on a frame clock: at each tick a queued buffer is filled with
// the tick's frame and moved to the done queue, with the stream's sequence number and the
// tick's monotonic time stamp; with no buffer queued, the frame is dropped (and its sequence
// number skipped). Each frame carries the tick's number and orientation marks (frame_stamp.h).
//
// Set through the environment:
//   V4L2_CAMERA_FORMAT  YUYV (the default), MJPEG, NV12, YU12, GREY, RGB24, UYVY or 8-bit
//                       Bayer: BGGR, GBRG, GRBG, RGGB (named by the first two rows' pixels)
//   V4L2_CAMERA_ROW_PAD  bytes of padding after each row of an uncompressed format's first
//                       plane (default 0; made even for YU12, whose chroma rows take half the
//                       pitch), as drivers align rows; the padding holds a fixed garbage byte
//   V4L2_CAMERA_SIZES   the frame sizes offered, e.g. 640x480,1280x720 (default 640x480); a
//                       request gets the nearest, as a UVC driver picks it
//   V4L2_CAMERA_FPS     the frame rate (default 30)
//   V4L2_CAMERA_UNPLUG_MS  unplug this long after the first open (default: never); open then
//                       fails with ENOENT, and a descriptor that was open answers ENODEV
//   V4L2_CAMERA_REPLUG_MS  plug back in this long after the unplug (default: never)
//   V4L2_CAMERA_STALL_MS   stop delivering this long after the first open, still plugged in
//                       and answering (default: never), for V4L2_CAMERA_STALL_FOR_MS
//   V4L2_CAMERA_FIRST_FRAME_MS  a slow start: nothing for this long after each stream on
//   The quirks of real drivers, each off by default:
//   V4L2_CAMERA_REPORTED_INTERVAL  the frame interval G_PARM, S_PARM and ENUM_FRAMEINTERVALS
//                       report, as N/D seconds (0/0 and 1/0 included), whatever the real one
//   V4L2_CAMERA_NO_PARM  1: G_PARM and S_PARM, optional ioctls, answer ENOTTY
//   V4L2_CAMERA_STAMP_CLOCK  REALTIME: time stamps from the wall clock, though flagged monotonic
//   V4L2_CAMERA_STAMP_SHIFT_MS  added to every time stamp (ahead of the clock when positive)
//   V4L2_CAMERA_BAD_EVERY  every Nth frame is a bad buffer, of the kind V4L2_CAMERA_BAD:
//                       EMPTY (bytesused 0), TRUNCATED (its first quarter), GARBAGE (noise)
//                       or FLAGGED (flagged V4L2_BUF_FLAG_ERROR, as uvcvideo marks a damaged
//                       frame, its bytes as filled)
//   V4L2_CAMERA_JPEG_PAD  1: zero bytes before each JPEG image's end marker (whole images
//                       still, that libjpeg warns about: "extraneous bytes before marker")
//   V4L2_CAMERA_JPEG_GROWTH  1 to 3: MJPEG images alternate between two lengths this many bytes
//                       apart, the longer a multiple of four (a comment segment pads them)
//   V4L2_CAMERA_FAIL_EVERY  every Nth VIDIOC_DQBUF with a buffer done starts a run of
//                       V4L2_CAMERA_FAIL_RUN (default 1) failed ones, with errno
//                       V4L2_CAMERA_FAIL: EIO (the default) or EAGAIN
//   V4L2_CAMERA_BUSY_MS  another program holds the camera this long after the first open:
//                       VIDIOC_REQBUFS answers EBUSY, and with V4L2_CAMERA_BUSY_FORMAT=1
//                       VIDIOC_S_FMT too
//   The kind of node, and the refusals of its stream:
//   V4L2_CAMERA_OFFERS  the pixel formats offered, in order, instead of V4L2_CAMERA_FORMAT
//                       alone: e.g. YUYV,MJPEG; any other four characters name a fourcc
//                       that is offered but never sent (H264, RG10, pRAA)
//   V4L2_CAMERA_CAPS    CAPTURE (the default), MPLANE (multi-planar capture only), READ
//                       (read() I/O only), METADATA (a metadata node) or M2M (a codec)
//   V4L2_CAMERA_OPEN_ERROR  every open fails with this errno (EACCES, say)
//   V4L2_CAMERA_STREAMON_ERROR  VIDIOC_STREAMON fails with this errno (ENOSPC, EPIPE) while
//                       the format set is one of V4L2_CAMERA_STREAMON_REFUSES (default: any)
//   V4L2_CAMERA_S_FMT_ERROR  the first VIDIOC_S_FMT fails with this errno (EIO, say)
//   V4L2_CAMERA_FAIL_TAKES  1: a DQBUF that fails with EIO hands its buffer out all the same,
//                       flagged as damaged, as V4L2 allows a driver to
//   V4L2_CAMERA_SWITCH_MS, V4L2_CAMERA_SWITCH_SIZE  this long after the first open the source
//                       switches to the size WxH, the only one offered from then on: buffers
//                       of the old size come back empty and flagged, and a subscribed
//                       V4L2_EVENT_SOURCE_CHANGE is queued
//   V4L2_CAMERA_LOG     a file to write the clock and every fill, drop and dequeue to:
//                         clock EPOCH_NS PERIOD_NS   frame N was taken at EPOCH_NS + N * PERIOD_NS
//                         fill N SEQUENCE BUFFER [bad] | drop N | dqbuf N SEQUENCE NOW_NS
//                         unplug | replug | stall | resume | stream on|off | reqbufs COUNT |
//                         open NANOSECONDS (every try, the camera there or not)
//                         ioctl REQUEST (one it does not answer) | fail ERRNO | busy REQUEST
//                         format FOURCC (each S_FMT) | refuse REQUEST ERRNO | switch
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bayer_pattern.h"
#include "camera_log.h"
#include "frame_stamp.h"
#include "jpeg_encoding.h"

namespace {

using Nanoseconds = std::int64_t;
constexpr Nanoseconds kPerSecond = 1000000000;
constexpr Nanoseconds kPerMillisecond = 1000000;
constexpr std::uint32_t kMaxBuffers = 32;
constexpr int kJpegQuality = 90;
// More than libjpeg's bit reader takes in ahead of the end marker, so that it finds them.
constexpr std::size_t kJpegPadBytes = 16;
constexpr unsigned kVideoMajor = 81;
constexpr const char* kDefaultDevice = "/dev/video0";

Nanoseconds monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kPerSecond + now.tv_nsec;
}

std::string hexadecimal(unsigned long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%#lx", value);
  return text;
}

// ---------------------------------------------------------------- the C library's own calls

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

struct Libc {
  int (*open)(const char*, int, ...) = next<int (*)(const char*, int, ...)>("open");
  int (*open64)(const char*, int, ...) = next<int (*)(const char*, int, ...)>("open64");
  int (*close)(int) = next<int (*)(int)>("close");
  int (*ioctl)(int, unsigned long, ...) = next<int (*)(int, unsigned long, ...)>("ioctl");
  void* (*mmap)(void*, size_t, int, int, int,
                off_t) = next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  int (*munmap)(void*, size_t) = next<int (*)(void*, size_t)>("munmap");
  int (*poll)(pollfd*, nfds_t, int) = next<int (*)(pollfd*, nfds_t, int)>("poll");
  using Select = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
  Select select = next<Select>("select");
  int (*dup)(int) = next<int (*)(int)>("dup");
  int (*stat)(const char*, struct stat*) = next<int (*)(const char*, struct stat*)>("stat");
  int (*stat64)(const char*, struct stat64*) = next<int (*)(const char*, struct stat64*)>("stat64");
};

Libc& libc() {
  static Libc functions;
  return functions;
}

// ---------------------------------------------------------------- settings

struct Settings {
  std::string device = kDefaultDevice;
  std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
  std::vector<cv::Size> sizes{{640, 480}};
  int framesPerSecond = 30;
  Nanoseconds unplugAfter = 0;  // 0: never
  Nanoseconds replugAfter = 0;
  Nanoseconds stallAfter = 0;  // 0: never
  Nanoseconds stallFor = 0;
  Nanoseconds firstFrameAfter = 0;
  v4l2_fract reportedInterval{0, 0};  // {0, 0} with reportsInterval false: the real one
  bool reportsInterval = false;
  bool answersParm = true;
  bool realtimeStamps = false;
  Nanoseconds stampShift = 0;
  std::uint32_t badEvery = 0;  // 0: never
  std::string badKind = "EMPTY";
  bool padJpeg = false;
  std::uint32_t failEvery = 0;  // 0: never
  std::uint32_t failRun = 1;
  int failError = EIO;
  Nanoseconds busyFor = 0;
  bool busyFormat = false;
  int jpegGrowth = 0;  // 1 to 3: every other JPEG image this many bytes longer
  std::size_t rowPadding = 0;
  std::string logPath;
};

Nanoseconds millisecondsFrom(const char* text) {
  return text ? std::atoll(text) * kPerMillisecond : 0;
}

Nanoseconds realtimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * kPerSecond + now.tv_nsec;
}

std::uint32_t pixelFormatNamed(const std::string& name) {
  const std::map<std::string, std::uint32_t> formats = {
      {"YUYV", V4L2_PIX_FMT_YUYV},   {"MJPEG", V4L2_PIX_FMT_MJPEG}, {"NV12", V4L2_PIX_FMT_NV12},
      {"YU12", V4L2_PIX_FMT_YUV420}, {"GREY", V4L2_PIX_FMT_GREY},   {"RGB24", V4L2_PIX_FMT_RGB24},
      {"UYVY", V4L2_PIX_FMT_UYVY},   {"BGGR", V4L2_PIX_FMT_SBGGR8}, {"GBRG", V4L2_PIX_FMT_SGBRG8},
      {"GRBG", V4L2_PIX_FMT_SGRBG8}, {"RGGB", V4L2_PIX_FMT_SRGGB8},
  };
  const auto found = formats.find(name);
  return found == formats.end() ? V4L2_PIX_FMT_YUYV : found->second;
}

std::uint32_t countFrom(const char* text, std::uint32_t otherwise) {
  return text ? static_cast<std::uint32_t>(std::max(0, std::atoi(text))) : otherwise;
}

Settings readSettings() {
  Settings settings;
  if (const char* device = std::getenv("V4L2_CAMERA_DEVICE")) {
    settings.device = device;
  }
  if (const char* format = std::getenv("V4L2_CAMERA_FORMAT")) {
    settings.pixelFormat = pixelFormatNamed(format);
  }
  if (const char* sizes = std::getenv("V4L2_CAMERA_SIZES")) {
    settings.sizes.clear();
    for (const char* at = sizes; *at != '\0';) {
      int width = 0;
      int height = 0;
      int used = 0;
      if (std::sscanf(at, "%dx%d%n", &width, &height, &used) != 2) {
        break;
      }
      settings.sizes.emplace_back(width, height);
      at += used;
      at += *at == ',' ? 1 : 0;
    }
  }
  if (const char* fps = std::getenv("V4L2_CAMERA_FPS")) {
    settings.framesPerSecond = std::max(1, std::atoi(fps));
  }
  settings.unplugAfter = millisecondsFrom(std::getenv("V4L2_CAMERA_UNPLUG_MS"));
  settings.replugAfter = millisecondsFrom(std::getenv("V4L2_CAMERA_REPLUG_MS"));
  settings.stallAfter = millisecondsFrom(std::getenv("V4L2_CAMERA_STALL_MS"));
  settings.stallFor = millisecondsFrom(std::getenv("V4L2_CAMERA_STALL_FOR_MS"));
  settings.firstFrameAfter = millisecondsFrom(std::getenv("V4L2_CAMERA_FIRST_FRAME_MS"));
  if (const char* interval = std::getenv("V4L2_CAMERA_REPORTED_INTERVAL")) {
    unsigned numerator = 0;
    unsigned denominator = 0;
    if (std::sscanf(interval, "%u/%u", &numerator, &denominator) == 2) {
      settings.reportedInterval = {numerator, denominator};
      settings.reportsInterval = true;
    }
  }
  if (const char* noParm = std::getenv("V4L2_CAMERA_NO_PARM")) {
    settings.answersParm = std::string(noParm) != "1";
  }
  if (const char* clock = std::getenv("V4L2_CAMERA_STAMP_CLOCK")) {
    settings.realtimeStamps = std::string(clock) == "REALTIME";
  }
  settings.stampShift = millisecondsFrom(std::getenv("V4L2_CAMERA_STAMP_SHIFT_MS"));
  if (const char* every = std::getenv("V4L2_CAMERA_BAD_EVERY")) {
    settings.badEvery = static_cast<std::uint32_t>(std::max(0, std::atoi(every)));
  }
  if (const char* kind = std::getenv("V4L2_CAMERA_BAD")) {
    settings.badKind = kind;
  }
  settings.padJpeg = countFrom(std::getenv("V4L2_CAMERA_JPEG_PAD"), 0) == 1;
  settings.failEvery = countFrom(std::getenv("V4L2_CAMERA_FAIL_EVERY"), 0);
  settings.failRun = std::max(1U, countFrom(std::getenv("V4L2_CAMERA_FAIL_RUN"), 1));
  if (const char* error = std::getenv("V4L2_CAMERA_FAIL")) {
    settings.failError = std::string(error) == "EAGAIN" ? EAGAIN : EIO;
  }
  settings.busyFor = millisecondsFrom(std::getenv("V4L2_CAMERA_BUSY_MS"));
  settings.busyFormat = countFrom(std::getenv("V4L2_CAMERA_BUSY_FORMAT"), 0) == 1;
  if (const char* growth = std::getenv("V4L2_CAMERA_JPEG_GROWTH")) {
    settings.jpegGrowth = std::clamp(std::atoi(growth), 0, 3);
  }
  if (const char* log = std::getenv("V4L2_CAMERA_LOG")) {
    settings.logPath = log;
  }
  settings.rowPadding = countFrom(std::getenv("V4L2_CAMERA_ROW_PAD"), 0);
  if (settings.pixelFormat == V4L2_PIX_FMT_YUV420) {
    settings.rowPadding += settings.rowPadding % 2;
  }
  return settings;
}

// ---------------------------------------------------------------- the kind of node, and its
// refusals

enum class NodeKind { Capture, MultiPlanar, ReadOnly, Metadata, Codec };

struct NodeSettings {
  std::vector<std::uint32_t> offered;  // empty: the one format of Settings
  NodeKind kind = NodeKind::Capture;
  int openError = 0;  // 0: opens
  int streamOnError = 0;
  std::vector<std::uint32_t> streamOnRefuses;  // empty: in any format
  int formatErrorOnce = 0;
  bool failTakesBuffer = false;
  Nanoseconds switchAfter = 0;  // 0: never
  cv::Size switchTo;
};

int errorNamed(const char* name) {
  const std::map<std::string, int> errors = {
      {"EACCES", EACCES}, {"EPERM", EPERM}, {"ENOSPC", ENOSPC}, {"EPIPE", EPIPE},
      {"EIO", EIO},       {"EBUSY", EBUSY}, {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM},
  };
  const auto found = name ? errors.find(name) : errors.end();
  return found == errors.end() ? 0 : found->second;
}

// A format of the main list by its name, else any four characters as a fourcc.
std::uint32_t offeredFormatNamed(const std::string& name) {
  if (name.size() == 4 && name != "YUYV" && name != "NV12" && name != "YU12" && name != "GREY") {
    return v4l2_fourcc(name[0], name[1], name[2], name[3]);
  }
  return pixelFormatNamed(name);
}

std::vector<std::uint32_t> formatsNamed(const char* list) {
  std::vector<std::uint32_t> formats;
  std::string rest = list ? list : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    formats.push_back(offeredFormatNamed(rest.substr(0, comma)));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return formats;
}

// A fourcc's four characters.
std::string fourccText(std::uint32_t fourcc) {
  std::string text;
  for (unsigned shift = 0; shift < 32; shift += 8) {
    text += static_cast<char>((fourcc >> shift) & 0xFFU);
  }
  return text;
}

NodeKind nodeKindNamed(const char* name) {
  const std::map<std::string, NodeKind> kinds = {
      {"MPLANE", NodeKind::MultiPlanar},
      {"READ", NodeKind::ReadOnly},
      {"METADATA", NodeKind::Metadata},
      {"M2M", NodeKind::Codec},
  };
  const auto found = name ? kinds.find(name) : kinds.end();
  return found == kinds.end() ? NodeKind::Capture : found->second;
}

NodeSettings readNodeSettings() {
  NodeSettings node;
  node.offered = formatsNamed(std::getenv("V4L2_CAMERA_OFFERS"));
  node.kind = nodeKindNamed(std::getenv("V4L2_CAMERA_CAPS"));
  node.openError = errorNamed(std::getenv("V4L2_CAMERA_OPEN_ERROR"));
  node.streamOnError = errorNamed(std::getenv("V4L2_CAMERA_STREAMON_ERROR"));
  node.streamOnRefuses = formatsNamed(std::getenv("V4L2_CAMERA_STREAMON_REFUSES"));
  node.formatErrorOnce = errorNamed(std::getenv("V4L2_CAMERA_S_FMT_ERROR"));
  node.failTakesBuffer = countFrom(std::getenv("V4L2_CAMERA_FAIL_TAKES"), 0) == 1;
  node.switchAfter = millisecondsFrom(std::getenv("V4L2_CAMERA_SWITCH_MS"));
  if (const char* size = std::getenv("V4L2_CAMERA_SWITCH_SIZE")) {
    if (std::sscanf(size, "%dx%d", &node.switchTo.width, &node.switchTo.height) != 2) {
      node.switchAfter = 0;
    }
  }
  return node;
}

// The capabilities a node of kind reports.
std::uint32_t deviceCaps(NodeKind kind) {
  switch (kind) {
    case NodeKind::MultiPlanar:
      return V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING;
    case NodeKind::ReadOnly:
      return V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
    case NodeKind::Metadata:
      return V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    case NodeKind::Codec:
      return V4L2_CAP_VIDEO_M2M | V4L2_CAP_STREAMING;
    default:
      return V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  }
}

// A multi-planar program's record of a buffer, from the single-planar one kept: one plane.
// False when the program gave no room for it.
bool toMultiPlanar(const v4l2_buffer& kept, v4l2_buffer& record) {
  v4l2_plane* planes = record.m.planes;
  if (planes == nullptr || record.length < 1) {
    return false;
  }
  record = kept;
  record.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  record.m.planes = planes;
  record.length = 1;
  planes[0] = v4l2_plane{};
  planes[0].bytesused = kept.bytesused;
  planes[0].length = kept.length;
  planes[0].m.mem_offset = kept.m.offset;
  return true;
}

// ---------------------------------------------------------------- the device

struct Buffer {
  void* memory = nullptr;
  std::size_t length = 0;
  v4l2_buffer state{};
  bool queued = false;  // with the driver, to be filled or done
  int appMappings = 0;
  std::uint32_t frameNumber = 0;  // the tick it holds, for the log
};

enum class Plug { In, Out };

class Camera {
 public:
  Camera() : settings(readSettings()), node(readNodeSettings()) {
    offered =
        node.offered.empty() ? std::vector<std::uint32_t>{settings.pixelFormat} : node.offered;
    pixelFormat = offered.front();
    size = settings.sizes.front();
    if (!settings.logPath.empty()) {
      log = std::fopen(settings.logPath.c_str(), "we");
    }
  }

  bool isDevice(const char* path) const { return path && settings.device == path; }
  bool owns(int fd) {
    std::lock_guard<std::mutex> hold(lock);
    return handles.count(fd) != 0;
  }

  int open(int flags) {
    std::unique_lock<std::mutex> hold(lock);
    startClock();
    writeLog({"open", std::to_string(monotonicNow())});
    if (plug == Plug::Out) {
      errno = ENOENT;
      return -1;
    }
    if (node.openError != 0) {
      errno = node.openError;
      return -1;
    }
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      return -1;
    }
    handles[fd] = Handle{generation, (flags & O_NONBLOCK) != 0, fd};
    return fd;
  }

  // A second descriptor of the same open device, as GStreamer's buffer pool takes one: its
  // calls count as the first one's.
  int dup(int fd) {
    const std::lock_guard<std::mutex> hold(lock);
    const int copy = libc().dup(fd);
    if (copy >= 0) {
      handles[copy] = handles[fd];
    }
    return copy;
  }

  // What stat says of the device node: a character device of the video major, while plugged in.
  template <typename Status>
  int describeNode(Status& status) {
    const std::lock_guard<std::mutex> hold(lock);
    if (plug == Plug::Out) {
      errno = ENOENT;
      return -1;
    }
    status = Status{};
    status.st_mode = S_IFCHR | 0660;
    status.st_rdev = makedev(kVideoMajor, 0);
    status.st_nlink = 1;
    return 0;
  }

  int close(int fd) {
    {
      std::lock_guard<std::mutex> hold(lock);
      auto handle = handles.find(fd);
      if (handle != handles.end()) {
        if (handle->second.generation == generation && streamer == fd) {
          stopStreaming();
          releaseBuffers();
        }
        handles.erase(handle);
      }
    }
    return libc().close(fd);
  }

  int ioctl(int fd, unsigned long request, void* argument);
  // select's exceptional condition for the descriptors of asked with an event waiting, set in
  // exceptional (the others cleared there); how many.
  int markEvents(int count, const fd_set& asked, fd_set* exceptional);
  bool hasEventFor(int count, const fd_set* exceptional);
  void* mmap(int fd, std::size_t length, off_t offset);
  bool munmap(void* address, int& result);
  void markUnplugged(pollfd* fds, nfds_t count);

 private:
  struct Handle {
    unsigned generation = 0;
    bool nonBlocking = false;
    int file = -1;               // the descriptor open returned, which dup's copies share
    bool watchesSource = false;  // subscribed to V4L2_EVENT_SOURCE_CHANGE
    int eventsWaiting = 0;
  };

  void startClock() {
    if (clockStarted) {
      return;
    }
    clockStarted = true;
    epoch = monotonicNow();
    period = kPerSecond / settings.framesPerSecond;
    writeLog({"clock", std::to_string(epoch), std::to_string(period)});
    std::thread([this] { runClock(); }).detach();
  }

  // One line: the words, separated by spaces.
  void writeLog(std::initializer_list<std::string> words) {
    if (!log) {
      return;
    }
    std::string line;
    for (const std::string& word : words) {
      line += (line.empty() ? "" : " ") + word;
    }
    line += '\n';
    std::fputs(line.c_str(), log);
    std::fflush(log);
  }

  // The bytes a row of the first plane holds, without padding.
  std::size_t packedRowBytes(int frameWidth) const {
    const auto width = static_cast<std::size_t>(frameWidth);
    switch (pixelFormat) {
      case V4L2_PIX_FMT_YUYV:
      case V4L2_PIX_FMT_UYVY:
        return width * 2;
      case V4L2_PIX_FMT_RGB24:
        return width * 3;
      case V4L2_PIX_FMT_MJPEG:
        return 0;
      default:
        return width;  // GREY, Bayer, the luma rows of NV12 and YU12
    }
  }

  // The bytes per row of the first plane, padding included.
  std::size_t rowBytes() const {
    return pixelFormat == V4L2_PIX_FMT_MJPEG ? 0 : packedRowBytes(size.width) + settings.rowPadding;
  }

  std::size_t imageBytes() const {
    const std::size_t pixels = static_cast<std::size_t>(size.width) * size.height;
    switch (pixelFormat) {
      case V4L2_PIX_FMT_MJPEG:
        return pixels * 3 / 2 + 4096;
      case V4L2_PIX_FMT_NV12:
      case V4L2_PIX_FMT_YUV420:
        return rowBytes() * size.height * 3 / 2;
      default:
        return rowBytes() * size.height;
    }
  }

  const char* formatDescription() const {
    switch (pixelFormat) {
      case V4L2_PIX_FMT_MJPEG:
        return "Motion-JPEG";
      case V4L2_PIX_FMT_NV12:
        return "Y/UV 4:2:0";
      case V4L2_PIX_FMT_YUV420:
        return "Planar YUV 4:2:0";
      case V4L2_PIX_FMT_GREY:
        return "8-bit Greyscale";
      case V4L2_PIX_FMT_RGB24:
        return "24-bit RGB 8-8-8";
      case V4L2_PIX_FMT_UYVY:
        return "UYVY 4:2:2";
      case V4L2_PIX_FMT_SBGGR8:
        return "8-bit Bayer BGBG/GRGR";
      case V4L2_PIX_FMT_SGBRG8:
        return "8-bit Bayer GBGB/RGRG";
      case V4L2_PIX_FMT_SGRBG8:
        return "8-bit Bayer GRGR/BGBG";
      case V4L2_PIX_FMT_SRGGB8:
        return "8-bit Bayer RGRG/GBGB";
      default:
        return "YUYV 4:2:2";
    }
  }

  bool isBusy() const { return settings.busyFor > 0 && monotonicNow() < epoch + settings.busyFor; }

  void describeFormat(v4l2_pix_format& format) const {
    format.width = static_cast<std::uint32_t>(size.width);
    format.height = static_cast<std::uint32_t>(size.height);
    format.pixelformat = pixelFormat;
    format.field = V4L2_FIELD_NONE;
    format.bytesperline = static_cast<std::uint32_t>(rowBytes());
    format.sizeimage = static_cast<std::uint32_t>(imageBytes());
    format.colorspace = V4L2_COLORSPACE_SRGB;
  }

  // As a UVC driver: the offered size whose area differs least from the request, counting
  // the parts that do not overlap.
  cv::Size nearestSize(std::uint32_t width, std::uint32_t height) const {
    cv::Size best = offeredSizes().front();
    long long bestDistance = LLONG_MAX;
    for (const cv::Size& offered : offeredSizes()) {
      const long long w = offered.width;
      const long long h = offered.height;
      const long long overlap = std::min<long long>(w, width) * std::min<long long>(h, height);
      const long long distance = w * h + static_cast<long long>(width) * height - 2 * overlap;
      if (distance < bestDistance) {
        bestDistance = distance;
        best = offered;
      }
    }
    return best;
  }

  v4l2_fract reportedInterval() const {
    return settings.reportsInterval
               ? settings.reportedInterval
               : v4l2_fract{1, static_cast<std::uint32_t>(settings.framesPerSecond)};
  }

  // The time stamp a driver with these quirks gives a frame taken at (monotonic).
  Nanoseconds stampFor(Nanoseconds at) const {
    const Nanoseconds clock = settings.realtimeStamps ? at + realtimeNow() - monotonicNow() : at;
    return clock + settings.stampShift;
  }

  bool isBadFrame(std::uint32_t number) const {
    return settings.badEvery > 0 && number % settings.badEvery == 0;
  }

  // Spoils a filled buffer as a driver does that lost part of a frame on the bus.
  void spoil(Buffer& buffer, std::uint32_t number) const {
    if (settings.badKind == "TRUNCATED") {
      buffer.state.bytesused /= 4;
    } else if (settings.badKind == "GARBAGE") {
      auto* bytes = static_cast<unsigned char*>(buffer.memory);
      std::uint32_t noise = number * 2654435761U;
      for (std::uint32_t i = 0; i < buffer.state.bytesused; ++i) {
        noise = noise * 1664525U + 1013904223U;
        bytes[i] = static_cast<unsigned char>(noise >> 24);
      }
    } else if (settings.badKind == "FLAGGED") {
      buffer.state.flags |= V4L2_BUF_FLAG_ERROR;  // its bytes as filled: only the flag tells
    } else {
      buffer.state.bytesused = 0;
    }
  }

  int fail(int error) {
    errno = error;
    return -1;
  }

  void stopStreaming() {
    streaming = false;
    done.clear();
    for (Buffer& buffer : buffers) {
      buffer.queued = false;
      buffer.state.flags &= ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE);
    }
    pending.clear();
    clearReady();
  }

  void releaseBuffers() {
    for (Buffer& buffer : buffers) {
      if (buffer.appMappings == 0) {
        libc().munmap(buffer.memory, buffer.length);
      } else {
        orphans.push_back(buffer);  // freed once the program unmaps it
      }
    }
    buffers.clear();
    streamer = -1;
  }

  void signalReady() {
    const std::uint64_t one = 1;
    if (streamer >= 0) {
      (void)!::write(streamer, &one, sizeof one);
    }
  }

  void clearReady() {
    std::uint64_t count = 0;
    if (streamer >= 0) {
      (void)!::read(streamer, &count, sizeof count);
    }
  }

  // Whether this VIDIOC_DQBUF, with a buffer done, is one of a failed run.
  bool failsThisCall() {
    if (settings.failEvery == 0) {
      return false;
    }
    if (failsLeft == 0 && ++dequeueCalls % settings.failEvery == 0) {
      failsLeft = settings.failRun;
    }
    if (failsLeft == 0) {
      return false;
    }
    --failsLeft;
    return true;
  }

  int requestBuffers(int fd, v4l2_requestbuffers& request);
  int queueBuffer(v4l2_buffer& buffer);
  int dequeueBuffer(std::unique_lock<std::mutex>& hold, int fd, v4l2_buffer& buffer);
  void runClock();
  void tick(std::uint32_t number, Nanoseconds at);
  void fill(Buffer& buffer, const std::vector<unsigned char>& image);
  std::vector<unsigned char> renderFrame(cv::Size frameSize, std::uint32_t number);
  void growJpeg(std::vector<unsigned char>& image, std::uint32_t number);
  std::size_t jpegShorterLength = 0;  // 0 until the first padded image
  void packYuyv(const cv::Rect& band);
  // frameCache as YUYV, packed again where the size changed and otherwise only where the
  // number is drawn.
  const std::vector<unsigned char>& yuyvFrame(cv::Size frameSize, bool sizeChanged);
  void unplugNow();

  const Settings settings;
  const NodeSettings node;
  std::FILE* log = nullptr;
  std::mutex lock;
  std::condition_variable filled;
  std::map<int, Handle> handles;
  unsigned generation = 0;  // bumped by each unplug: older handles are dead
  Plug plug = Plug::In;
  bool unplugged = false;  // once: the unplug and the replug happen one time each
  bool stalled = false;
  bool clockStarted = false;
  Nanoseconds streamStartedAt = 0;
  Nanoseconds epoch = 0;
  Nanoseconds period = 0;

  cv::Size size;
  std::vector<Buffer> buffers;
  std::vector<Buffer> orphans;
  std::deque<std::uint32_t> pending;  // queued, to be filled, in order
  std::deque<std::uint32_t> done;     // filled, to be dequeued, in order
  bool streaming = false;
  int streamer = -1;  // the handle that owns the buffers
  std::uint32_t sequence = 0;
  std::uint32_t dequeueCalls = 0;
  std::uint32_t failsLeft = 0;

  // The kind of node, and its refusals.
  std::uint32_t bufferType() const {
    return node.kind == NodeKind::MultiPlanar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                                              : V4L2_BUF_TYPE_VIDEO_CAPTURE;
  }
  bool offers(std::uint32_t fourcc) const {
    return std::find(offered.begin(), offered.end(), fourcc) != offered.end();
  }
  const std::vector<cv::Size>& offeredSizes() const {
    return switchedSizes.empty() ? settings.sizes : switchedSizes;
  }
  // Buffers made for the size before the source switched, which its frames no longer fit.
  bool outgrown() const { return !switchedSizes.empty() && size != switchedSizes.front(); }
  bool refusesStream() const {
    return node.streamOnError != 0 &&
           (node.streamOnRefuses.empty() ||
            std::find(node.streamOnRefuses.begin(), node.streamOnRefuses.end(), pixelFormat) !=
                node.streamOnRefuses.end());
  }
  int exportBuffer(const v4l2_buffer& kept, v4l2_buffer& record);
  int setFormat(unsigned long request, v4l2_pix_format& format);
  int setFormatMultiPlanar(unsigned long request, v4l2_pix_format_mplane& format);
  int eventIoctl(Handle& handle, unsigned long request, void* argument);
  void switchSource();

  std::uint32_t pixelFormat = 0;  // the one set
  std::vector<std::uint32_t> offered;
  bool formatFailedOnce = false;
  std::vector<cv::Size> switchedSizes;  // empty until the source switches

  cv::Mat frameCache;                    // the clock thread's: the marks drawn once per size
  std::vector<unsigned char> yuyvCache;  // frameCache packed as YUYV
};

Camera& camera() {
  static Camera* instance = new Camera;  // lives until exit; the clock thread uses it
  return *instance;
}

int Camera::requestBuffers(int fd, v4l2_requestbuffers& request) {
  if (request.type != bufferType() || request.memory != V4L2_MEMORY_MMAP) {
    return fail(EINVAL);
  }
  if (streaming || (streamer >= 0 && streamer != fd) || (request.count > 0 && isBusy())) {
    writeLog({"busy", "REQBUFS"});
    return fail(EBUSY);
  }
  releaseBuffers();
  writeLog({"reqbufs", std::to_string(request.count)});
  const std::uint32_t count = std::min(request.count, kMaxBuffers);
  for (std::uint32_t index = 0; index < count; ++index) {
    Buffer buffer;
    buffer.length = imageBytes();
    buffer.memory = libc().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffer.memory == MAP_FAILED) {
      releaseBuffers();
      return fail(ENOMEM);
    }
    buffer.state.index = index;
    buffer.state.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.state.memory = V4L2_MEMORY_MMAP;
    buffer.state.length = static_cast<std::uint32_t>(buffer.length);
    buffer.state.m.offset = index * static_cast<std::uint32_t>(((buffer.length >> 12) + 1) << 12);
    buffers.push_back(buffer);
  }
  request.count = count;
  streamer = count > 0 ? fd : -1;
  return 0;
}

int Camera::queueBuffer(v4l2_buffer& buffer) {
  if (buffer.index >= buffers.size() || buffer.type != bufferType()) {
    return fail(EINVAL);
  }
  Buffer& held = buffers[buffer.index];
  if (held.queued) {
    return fail(EINVAL);
  }
  held.queued = true;
  held.state.flags = (held.state.flags & ~V4L2_BUF_FLAG_DONE) | V4L2_BUF_FLAG_QUEUED;
  pending.push_back(buffer.index);
  return exportBuffer(held.state, buffer);
}

int Camera::dequeueBuffer(std::unique_lock<std::mutex>& hold, int fd, v4l2_buffer& buffer) {
  if (!streaming || buffer.type != bufferType()) {
    return fail(EINVAL);
  }
  const unsigned ownGeneration = handles[fd].generation;
  while (done.empty()) {
    if (handles[fd].nonBlocking) {
      return fail(EAGAIN);
    }
    filled.wait(hold);
    if (generation != ownGeneration || !streaming) {
      return fail(generation != ownGeneration ? ENODEV : EINVAL);
    }
  }
  if (failsThisCall()) {
    const bool takes = node.failTakesBuffer && settings.failError == EIO;
    writeLog({"fail", settings.failError == EAGAIN ? "EAGAIN" : "EIO", takes ? "taken" : ""});
    if (takes) {  // handed out all the same, flagged, and no longer the driver's
      Buffer& taken = buffers[done.front()];
      done.pop_front();
      if (done.empty()) {
        clearReady();
      }
      taken.queued = false;
      taken.state.flags =
          (taken.state.flags & ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) | V4L2_BUF_FLAG_ERROR;
      exportBuffer(taken.state, buffer);
    }
    return fail(settings.failError);
  }
  Buffer& held = buffers[done.front()];
  done.pop_front();
  if (done.empty()) {
    clearReady();
  }
  held.queued = false;
  held.state.flags &= ~(V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE);
  if (exportBuffer(held.state, buffer) < 0) {
    return -1;
  }
  writeLog({"dqbuf", std::to_string(held.frameNumber), std::to_string(held.state.sequence),
            std::to_string(monotonicNow())});
  return 0;
}

int Camera::ioctl(int descriptor, unsigned long request, void* argument) {
  std::unique_lock<std::mutex> hold(lock);
  auto handle = handles.find(descriptor);
  if (handle == handles.end() || handle->second.generation != generation || plug == Plug::Out) {
    return fail(ENODEV);
  }
  const int fd = handle->second.file;
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& capability = *static_cast<v4l2_capability*>(argument);
      capability = {};
      std::snprintf(reinterpret_cast<char*>(capability.driver), sizeof capability.driver,
                    "emulated");
      std::snprintf(reinterpret_cast<char*>(capability.card), sizeof capability.card,
                    "Emulated camera");
      std::snprintf(reinterpret_cast<char*>(capability.bus_info), sizeof capability.bus_info,
                    "emulated:0");
      capability.version = (6U << 16) | (1U << 8);
      capability.device_caps = deviceCaps(node.kind);
      capability.capabilities = capability.device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUMINPUT: {
      auto& input = *static_cast<v4l2_input*>(argument);
      if (input.index != 0) {
        return fail(EINVAL);
      }
      const std::uint32_t index = input.index;
      input = {};
      input.index = index;
      std::snprintf(reinterpret_cast<char*>(input.name), sizeof input.name, "Camera 1");
      input.type = V4L2_INPUT_TYPE_CAMERA;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(argument) = 0;
      return 0;
    case VIDIOC_S_INPUT:
      return *static_cast<int*>(argument) == 0 ? 0 : fail(EINVAL);
    case VIDIOC_ENUM_FMT: {
      auto& description = *static_cast<v4l2_fmtdesc*>(argument);
      if (description.index >= offered.size() || description.type != bufferType()) {
        return fail(EINVAL);
      }
      const std::uint32_t fourcc = offered[description.index];
      description.pixelformat = fourcc;
      description.flags = fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_H264
                              ? V4L2_FMT_FLAG_COMPRESSED
                              : 0;
      std::snprintf(reinterpret_cast<char*>(description.description),
                    sizeof description.description, "%s",
                    fourcc == pixelFormat ? formatDescription() : fourccText(fourcc).c_str());
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& sizes = *static_cast<v4l2_frmsizeenum*>(argument);
      if (!offers(sizes.pixel_format) || sizes.index >= offeredSizes().size()) {
        return fail(EINVAL);
      }
      sizes.type = V4L2_FRMSIZE_TYPE_DISCRETE;
      sizes.discrete.width = static_cast<std::uint32_t>(offeredSizes()[sizes.index].width);
      sizes.discrete.height = static_cast<std::uint32_t>(offeredSizes()[sizes.index].height);
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto& interval = *static_cast<v4l2_frmivalenum*>(argument);
      if (interval.index != 0 || !offers(interval.pixel_format)) {
        return fail(EINVAL);
      }
      interval.type = V4L2_FRMIVAL_TYPE_DISCRETE;
      interval.discrete = reportedInterval();
      return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
      auto& format = *static_cast<v4l2_format*>(argument);
      if (format.type != bufferType()) {
        return fail(EINVAL);
      }
      return format.type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE
                 ? setFormatMultiPlanar(request, format.fmt.pix_mp)
                 : setFormat(request, format.fmt.pix);
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      if (!settings.answersParm) {
        return fail(ENOTTY);
      }
      auto& parameters = *static_cast<v4l2_streamparm*>(argument);
      if (parameters.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return fail(EINVAL);
      }
      // One frame rate only: whatever is asked, this is what it runs at.
      parameters.parm.capture = {};
      parameters.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parameters.parm.capture.timeperframe = reportedInterval();
      parameters.parm.capture.readbuffers = 0;
      return 0;
    }
    case VIDIOC_REQBUFS:
      return requestBuffers(fd, *static_cast<v4l2_requestbuffers*>(argument));
    case VIDIOC_QUERYBUF: {
      auto& buffer = *static_cast<v4l2_buffer*>(argument);
      if (buffer.index >= buffers.size() || buffer.type != bufferType()) {
        return fail(EINVAL);
      }
      return exportBuffer(buffers[buffer.index].state, buffer);
    }
    case VIDIOC_QBUF:
      return queueBuffer(*static_cast<v4l2_buffer*>(argument));
    case VIDIOC_DQBUF:
      return dequeueBuffer(hold, fd, *static_cast<v4l2_buffer*>(argument));
    case VIDIOC_STREAMON:
      if (buffers.empty() || streamer != fd) {
        return fail(EINVAL);
      }
      if (refusesStream()) {
        writeLog({"refuse", "STREAMON", std::to_string(node.streamOnError)});
        return fail(node.streamOnError);
      }
      if (!streaming) {
        streaming = true;
        streamStartedAt = monotonicNow();
        sequence = 0;
        writeLog({"stream", "on"});
      }
      return 0;
    case VIDIOC_STREAMOFF:
      if (streaming) {
        writeLog({"stream", "off"});
      }
      stopStreaming();
      return 0;
    case VIDIOC_SUBSCRIBE_EVENT:
    case VIDIOC_UNSUBSCRIBE_EVENT:
    case VIDIOC_DQEVENT:
      return eventIoctl(handle->second, request, argument);
    default:
      writeLog({"ioctl", hexadecimal(request)});
      return fail(request == VIDIOC_QUERYCTRL || request == VIDIOC_G_CTRL ||
                          request == VIDIOC_S_CTRL || request == VIDIOC_QUERY_EXT_CTRL ||
                          request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS
                      ? EINVAL
                      : ENOTTY);
  }
}

void* Camera::mmap(int fd, std::size_t length, off_t offset) {
  std::lock_guard<std::mutex> hold(lock);
  auto handle = handles.find(fd);
  if (handle == handles.end() || handle->second.generation != generation) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  for (Buffer& buffer : buffers) {
    if (buffer.state.m.offset == static_cast<std::uint32_t>(offset) && length <= buffer.length) {
      ++buffer.appMappings;
      return buffer.memory;
    }
  }
  errno = EINVAL;
  return MAP_FAILED;
}

bool Camera::munmap(void* address, int& result) {
  std::lock_guard<std::mutex> hold(lock);
  for (Buffer& buffer : buffers) {
    if (buffer.memory == address && buffer.appMappings > 0) {
      --buffer.appMappings;
      result = 0;
      return true;
    }
  }
  for (auto orphan = orphans.begin(); orphan != orphans.end(); ++orphan) {
    if (orphan->memory == address) {
      if (--orphan->appMappings == 0) {
        libc().munmap(orphan->memory, orphan->length);
        orphans.erase(orphan);
      }
      result = 0;
      return true;
    }
  }
  return false;
}

void Camera::markUnplugged(pollfd* fds, nfds_t count) {
  std::lock_guard<std::mutex> hold(lock);
  for (nfds_t i = 0; i < count; ++i) {
    auto handle = handles.find(fds[i].fd);
    if (handle != handles.end() && handle->second.generation != generation) {
      fds[i].revents |= POLLERR;
    }
  }
}

void Camera::unplugNow() {
  writeLog({"unplug"});
  plug = Plug::Out;
  ++generation;
  // The program keeps its descriptor and its mappings; they are dead now.
  if (streamer >= 0) {
    const int owner = streamer;
    stopStreaming();
    releaseBuffers();
    const std::uint64_t one = 1;
    (void)!::write(owner, &one, sizeof one);  // select and poll return, DQBUF says ENODEV
  }
  filled.notify_all();
}

// ---------------------------------------------------------------- the kind of node, and its
// refusals: formats, multi-planar records, events

int Camera::exportBuffer(const v4l2_buffer& kept, v4l2_buffer& record) {
  if (bufferType() == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    record = kept;
    return 0;
  }
  return toMultiPlanar(kept, record) ? 0 : fail(EINVAL);
}

int Camera::setFormat(unsigned long request, v4l2_pix_format& format) {
  if (request == VIDIOC_G_FMT) {
    describeFormat(format);
    return 0;
  }
  if (request == VIDIOC_S_FMT && (!buffers.empty() || (settings.busyFormat && isBusy()))) {
    writeLog({"busy", "S_FMT"});
    return fail(EBUSY);
  }
  if (request == VIDIOC_S_FMT && node.formatErrorOnce != 0 && !formatFailedOnce) {
    formatFailedOnce = true;
    writeLog({"refuse", "S_FMT", std::to_string(node.formatErrorOnce)});
    return fail(node.formatErrorOnce);
  }
  // An unknown pixel format becomes the first offered; the size the nearest offered.
  const std::uint32_t keptFormat = pixelFormat;
  const cv::Size keptSize = size;
  pixelFormat = offers(format.pixelformat) ? format.pixelformat : offered.front();
  size = nearestSize(format.width, format.height);
  describeFormat(format);
  if (request == VIDIOC_TRY_FMT) {
    pixelFormat = keptFormat;
    size = keptSize;
  } else {
    writeLog({"format", fourccText(pixelFormat)});
  }
  return 0;
}

int Camera::setFormatMultiPlanar(unsigned long request, v4l2_pix_format_mplane& format) {
  v4l2_pix_format single{};
  single.width = format.width;
  single.height = format.height;
  single.pixelformat = format.pixelformat;
  const int result = setFormat(request, single);
  if (result < 0) {
    return result;
  }
  format = v4l2_pix_format_mplane{};
  format.width = single.width;
  format.height = single.height;
  format.pixelformat = single.pixelformat;
  format.field = single.field;
  format.colorspace = single.colorspace;
  format.num_planes = 1;
  format.plane_fmt[0].bytesperline = single.bytesperline;
  format.plane_fmt[0].sizeimage = single.sizeimage;
  return 0;
}

int Camera::eventIoctl(Handle& handle, unsigned long request, void* argument) {
  if (request == VIDIOC_DQEVENT) {
    if (handle.eventsWaiting == 0) {
      return fail(ENOENT);
    }
    --handle.eventsWaiting;
    auto& event = *static_cast<v4l2_event*>(argument);
    event = v4l2_event{};
    event.type = V4L2_EVENT_SOURCE_CHANGE;
    event.u.src_change.changes = V4L2_EVENT_SRC_CH_RESOLUTION;
    return 0;
  }
  const auto& subscription = *static_cast<v4l2_event_subscription*>(argument);
  if (subscription.type != V4L2_EVENT_SOURCE_CHANGE) {
    return fail(EINVAL);
  }
  handle.watchesSource = request == VIDIOC_SUBSCRIBE_EVENT;
  return 0;
}

// The source now sends another size, the only one offered: every watching descriptor is told.
void Camera::switchSource() {
  writeLog({"switch"});
  switchedSizes = {node.switchTo};
  for (auto& [fd, handle] : handles) {
    if (handle.generation == generation && handle.watchesSource) {
      ++handle.eventsWaiting;
      const std::uint64_t one = 1;
      (void)!::write(handle.file, &one, sizeof one);  // select returns, and sees the event
    }
  }
}

bool Camera::hasEventFor(int count, const fd_set* exceptional) {
  const std::lock_guard<std::mutex> hold(lock);
  for (const auto& [fd, handle] : handles) {
    if (fd < count && FD_ISSET(fd, exceptional) && handle.eventsWaiting > 0) {
      return true;
    }
  }
  return false;
}

int Camera::markEvents(int count, const fd_set& asked, fd_set* exceptional) {
  const std::lock_guard<std::mutex> hold(lock);
  int marked = 0;
  for (const auto& [fd, handle] : handles) {
    if (fd < count && FD_ISSET(fd, &asked)) {
      if (handle.eventsWaiting > 0) {
        FD_SET(fd, exceptional);
        ++marked;
      } else {
        FD_CLR(fd, exceptional);
      }
    }
  }
  return marked;
}

// ---------------------------------------------------------------- UYVY, Bayer, padded rows

// frame (BGR) as UYVY: U Y0 V Y1, the chroma of two pixels averaged, as packYuyv does.
std::vector<unsigned char> packedUyvy(const cv::Mat& frame) {
  cv::Mat yuv;
  cv::cvtColor(frame, yuv, cv::COLOR_BGR2YUV);
  std::vector<unsigned char> image;
  image.reserve(static_cast<std::size_t>(frame.cols) * frame.rows * 2);
  for (int y = 0; y < frame.rows; ++y) {
    const cv::Vec3b* row = yuv.ptr<cv::Vec3b>(y);
    for (int x = 0; x + 1 < frame.cols; x += 2) {
      image.push_back(static_cast<unsigned char>((row[x][1] + row[x + 1][1]) / 2));
      image.push_back(row[x][0]);
      image.push_back(static_cast<unsigned char>((row[x][2] + row[x + 1][2]) / 2));
      image.push_back(row[x + 1][0]);
    }
  }
  return image;
}

// frame (BGR) as a sensor's mosaic: at each pixel the one channel the pattern puts there.
std::vector<unsigned char> packedBayer(const cv::Mat& frame, const char* pattern) {
  std::vector<unsigned char> image;
  image.reserve(frame.total());
  for (int y = 0; y < frame.rows; ++y) {
    const cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
    for (int x = 0; x < frame.cols; ++x) {
      const char colour = pattern[(y % 2) * 2 + x % 2];
      image.push_back(row[x][colour == 'B' ? 0 : colour == 'G' ? 1 : 2]);
    }
  }
  return image;
}

// A packed image's rows, rowBytes each, laid out padding bytes apart in rows rows; for 4:2:0
// formats the chroma rows after them too, at NV12's whole pitch or YU12's half.
std::vector<unsigned char> withRowPadding(const std::vector<unsigned char>& image,
                                          std::uint32_t pixelFormat, cv::Size size,
                                          std::size_t rowBytes, std::size_t padding) {
  constexpr unsigned char kGarbage = 0xA5;
  struct Plane {
    std::size_t rows;
    std::size_t bytes;  // of a row
    std::size_t pitch;
  };
  const auto height = static_cast<std::size_t>(size.height);
  const std::size_t pitch = rowBytes + padding;
  std::vector<Plane> planes{{height, rowBytes, pitch}};
  if (pixelFormat == V4L2_PIX_FMT_NV12) {
    planes.push_back({height / 2, rowBytes, pitch});
  } else if (pixelFormat == V4L2_PIX_FMT_YUV420) {
    planes.push_back({height, rowBytes / 2, pitch / 2});  // U, then V: half as many rows each
  }
  std::vector<unsigned char> padded;
  auto in = image.begin();
  for (const Plane& plane : planes) {
    for (std::size_t row = 0; row < plane.rows; ++row, in += static_cast<long>(plane.bytes)) {
      padded.insert(padded.end(), in, in + static_cast<long>(plane.bytes));
      padded.insert(padded.end(), plane.pitch - plane.bytes, kGarbage);
    }
  }
  return padded;
}

// ---------------------------------------------------------------- the other formats

// frame (BGR) in one of the formats that are not YUYV.
std::vector<unsigned char> packedOtherwise(const cv::Mat& frame, std::uint32_t pixelFormat) {
  if (pixelFormat == V4L2_PIX_FMT_UYVY) {
    return packedUyvy(frame);
  }
  if (const char* pattern = bayerPattern(pixelFormat)) {
    return packedBayer(frame, pattern);
  }
  cv::Mat packed;
  switch (pixelFormat) {
    case V4L2_PIX_FMT_GREY:
      cv::cvtColor(frame, packed, cv::COLOR_BGR2GRAY);
      break;
    case V4L2_PIX_FMT_RGB24:
      cv::cvtColor(frame, packed, cv::COLOR_BGR2RGB);
      break;
    default:
      cv::cvtColor(frame, packed, cv::COLOR_BGR2YUV_I420);
      break;
  }
  std::vector<unsigned char> image(packed.datastart, packed.dataend);
  if (pixelFormat == V4L2_PIX_FMT_NV12) {
    // I420's U and V planes, interleaved into one.
    const std::size_t luma = static_cast<std::size_t>(frame.cols) * frame.rows;
    const std::size_t quarter = luma / 4;
    for (std::size_t i = 0; i < quarter; ++i) {
      image[luma + 2 * i] = packed.datastart[luma + i];
      image[luma + 2 * i + 1] = packed.datastart[luma + quarter + i];
    }
  }
  return image;
}

std::vector<unsigned char> Camera::renderFrame(cv::Size frameSize, std::uint32_t number) {
  const bool sizeChanged = frameCache.size() != frameSize;
  if (sizeChanged) {
    frameCache = camera_stamp::stampedFrame(frameSize, number);
  }
  camera_stamp::drawNumber(frameCache, number);
  if (pixelFormat == V4L2_PIX_FMT_MJPEG) {
    std::vector<unsigned char> image = encodedJpeg(frameCache, JCS_EXT_BGR, kJpegQuality);
    if (settings.padJpeg && image.size() >= 2) {
      image.insert(image.end() - 2, kJpegPadBytes, 0);
    }
    growJpeg(image, number);
    return image;
  }
  const std::vector<unsigned char> packed = pixelFormat == V4L2_PIX_FMT_YUYV
                                                ? yuyvFrame(frameSize, sizeChanged)
                                                : packedOtherwise(frameCache, pixelFormat);
  if (settings.rowPadding == 0) {
    return packed;
  }
  return withRowPadding(packed, pixelFormat, frameSize, packedRowBytes(frameSize.width),
                        settings.rowPadding);
}

const std::vector<unsigned char>& Camera::yuyvFrame(cv::Size frameSize, bool sizeChanged) {
  // Only the rows of the number change from frame to frame: the rest is packed once, so that
  // the camera keeps its pace in a slow (sanitized) build on a busy machine.
  if (sizeChanged) {
    yuyvCache.resize(static_cast<std::size_t>(frameSize.width) * frameSize.height * 2);
    packYuyv(cv::Rect(cv::Point(0, 0), frameSize));
  } else {
    const cv::Rect cells = camera_stamp::numberArea(frameSize);
    packYuyv(cv::Rect(0, cells.y, frameSize.width, cells.height));
  }
  return yuyvCache;
}

// With a JPEG growth set, pads image with a comment segment after its start marker to the
// length of its turn: the shorter length for even numbers, growth bytes more for odd ones.
void Camera::growJpeg(std::vector<unsigned char>& image, std::uint32_t number) {
  constexpr std::size_t kSegmentHead = 4;  // marker and length
  constexpr std::size_t kRoom = 256;       // for the lengths of later images
  const auto growth = static_cast<std::size_t>(settings.jpegGrowth);
  if (growth == 0 || image.size() < 2) {
    return;
  }
  if (jpegShorterLength == 0) {
    jpegShorterLength = (image.size() + kRoom + 3) / 4 * 4 - growth;
  }
  const std::size_t target = jpegShorterLength + (number % 2 == 1 ? growth : 0);
  if (target < image.size() + kSegmentHead) {
    return;  // an image grown past the room: left as it is
  }
  const std::size_t payload = target - image.size() - kSegmentHead;
  const std::size_t segmentLength = payload + 2;
  std::vector<unsigned char> segment{0xFF, 0xFE, static_cast<unsigned char>(segmentLength >> 8),
                                     static_cast<unsigned char>(segmentLength & 0xFF)};
  segment.resize(kSegmentHead + payload, ' ');
  image.insert(image.begin() + 2, segment.begin(), segment.end());
}

// Packs the rows of band from frameCache into yuyvCache, two pixels in four bytes.
void Camera::packYuyv(const cv::Rect& band) {
  cv::Mat yuv;
  cv::cvtColor(frameCache(band), yuv, cv::COLOR_BGR2YUV);  // full-range Y, U, V per pixel
  const std::size_t rowBytes = static_cast<std::size_t>(frameCache.cols) * 2;
  for (int y = 0; y < band.height; ++y) {
    const cv::Vec3b* row = yuv.ptr<cv::Vec3b>(y);
    unsigned char* out = yuyvCache.data() + static_cast<std::size_t>(band.y + y) * rowBytes;
    for (int x = 0; x + 1 < band.width; x += 2) {
      *out++ = row[x][0];
      *out++ = static_cast<unsigned char>((row[x][1] + row[x + 1][1]) / 2);
      *out++ = row[x + 1][0];
      *out++ = static_cast<unsigned char>((row[x][2] + row[x + 1][2]) / 2);
    }
  }
}

void Camera::fill(Buffer& buffer, const std::vector<unsigned char>& image) {
  const std::size_t bytes = std::min(image.size(), buffer.length);
  std::memcpy(buffer.memory, image.data(), bytes);
  buffer.state.bytesused = static_cast<std::uint32_t>(bytes);
}

void Camera::tick(std::uint32_t number, Nanoseconds at) {
  std::unique_lock<std::mutex> hold(lock);
  if (plug == Plug::In && !unplugged && settings.unplugAfter > 0 &&
      at >= epoch + settings.unplugAfter) {
    unplugged = true;
    unplugNow();
  }
  if (plug == Plug::Out && settings.replugAfter > 0 &&
      at >= epoch + settings.unplugAfter + settings.replugAfter) {
    writeLog({"replug"});
    plug = Plug::In;
  }
  if (settings.stallAfter > 0 && at >= epoch + settings.stallAfter) {
    const bool stalledNow = at < epoch + settings.stallAfter + settings.stallFor;
    if (stalledNow != stalled) {
      writeLog({stalledNow ? "stall" : "resume"});
      stalled = stalledNow;
    }
  }
  if (node.switchAfter > 0 && switchedSizes.empty() && at >= epoch + node.switchAfter) {
    switchSource();
  }
  if (!streaming || stalled || at < streamStartedAt + settings.firstFrameAfter) {
    return;  // a stalled or starting sensor sends nothing, not even frames to drop
  }
  const std::uint32_t frameSequence = sequence++;
  if (pending.empty()) {
    writeLog({"drop", std::to_string(number)});
    return;
  }
  const cv::Size frameSize = size;
  hold.unlock();
  const std::vector<unsigned char> image =
      renderFrame(frameSize, number);  // only this thread renders
  hold.lock();
  if (!streaming || pending.empty() || size != frameSize) {
    writeLog({"drop", std::to_string(number)});
    return;
  }
  Buffer& buffer = buffers[pending.front()];
  pending.pop_front();
  fill(buffer, image);
  buffer.state.sequence = frameSequence;
  buffer.state.field = V4L2_FIELD_NONE;
  buffer.state.flags = V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE |
                       V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
  const Nanoseconds stamp = stampFor(at);
  buffer.state.timestamp.tv_sec = stamp / kPerSecond;
  buffer.state.timestamp.tv_usec = (stamp % kPerSecond) / 1000;
  buffer.frameNumber = number;
  const bool bad = isBadFrame(number) || outgrown();
  if (outgrown()) {
    buffer.state.bytesused = 0;
    buffer.state.flags |= V4L2_BUF_FLAG_ERROR;
  } else if (bad) {
    spoil(buffer, number);
  }
  writeLog({"fill", std::to_string(number), std::to_string(frameSequence),
            std::to_string(buffer.state.index) + (bad ? " bad" : "")});
  const bool wasEmpty = done.empty();
  done.push_back(buffer.state.index);
  if (wasEmpty) {
    signalReady();
  }
  filled.notify_all();
}

void Camera::runClock() {
  // Named, so that a test can tell the camera's own work from the program's.
  ::pthread_setname_np(::pthread_self(), camera_stamp::kCameraThreadName);
  for (std::uint32_t number = 1;; ++number) {
    const Nanoseconds at = epoch + static_cast<Nanoseconds>(number) * period;
    const timespec wake{static_cast<time_t>(at / kPerSecond), static_cast<long>(at % kPerSecond)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    tick(number, at);
  }
}

int openDevice(const char* path, int flags, mode_t mode, int (*original)(const char*, int, ...)) {
  if (camera().isDevice(path)) {
    return camera().open(flags);
  }
  return original(path, flags, mode);
}

bool takesMode(int flags) { return (flags & (O_CREAT | O_TMPFILE)) != 0; }

}  // namespace

// ---------------------------------------------------------------- the interposed calls

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  return openDevice(path, flags, mode, libc().open);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (takesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  return openDevice(path, flags, mode, libc().open64);
}

int close(int fd) {
  if (camera().owns(fd)) {
    return camera().close(fd);
  }
  return libc().close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (camera().owns(fd)) {
    return camera().ioctl(fd, request, argument);
  }
  return libc().ioctl(fd, request, argument);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (fd >= 0 && camera().owns(fd)) {
    return camera().mmap(fd, length, offset);
  }
  return libc().mmap(address, length, protection, flags, fd, offset);
}

// The same call under its large-file name, which programs built for large files make.
void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  return mmap(address, length, protection, flags, fd, static_cast<off_t>(offset));
}

int munmap(void* address, size_t length) {
  int result = 0;
  if (camera().munmap(address, result)) {
    return result;
  }
  return libc().munmap(address, length);
}

int dup(int fd) {
  if (camera().owns(fd)) {
    return camera().dup(fd);
  }
  return libc().dup(fd);
}

// Players such as GStreamer's v4l2src look at the node before they open it.
int stat(const char* path, struct stat* status) {
  if (!camera().isDevice(path)) {
    return libc().stat(path, status);
  }
  return camera().describeNode(*status);
}

int stat64(const char* path, struct stat64* status) {
  if (!camera().isDevice(path)) {
    return libc().stat64(path, status);
  }
  return camera().describeNode(*status);
}

// An event waiting is select's exceptional condition, as V4L2 signals it.
int select(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, timeval* timeout) {
  if (exceptional == nullptr) {
    return libc().select(count, readable, writable, exceptional, timeout);
  }
  const fd_set asked = *exceptional;
  int ready = 0;
  if (camera().hasEventFor(count, &asked)) {
    // At once, as the kernel would: a buffer may be ready as well, but need not be told.
    for (fd_set* set : {readable, writable, exceptional}) {
      if (set != nullptr) {
        FD_ZERO(set);
      }
    }
  } else {
    ready = libc().select(count, readable, writable, exceptional, timeout);
    if (ready < 0) {
      return ready;
    }
  }
  // An eventfd has no exceptional condition of its own: only events are one.
  return ready + camera().markEvents(count, asked, exceptional);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  const int ready = libc().poll(fds, count, timeout);
  if (ready > 0) {
    camera().markUnplugged(fds, count);
  }
  return ready;
}

}  // extern "C"
