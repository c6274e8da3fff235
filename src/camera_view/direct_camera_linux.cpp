// Camera 0 through V4L2 with memory-mapped buffers, as the kernel's V4L2 documentation
// describes streaming capture.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "direct_camera.h"
#include "picture_turn.h"

namespace {

constexpr const char* kCameraPath = "/dev/video0";
// Four buffers, as OpenCV asks for: one being read, the rest filled in turn.
constexpr unsigned kBufferCount = 4;
// Reads that fail in a row before the device counts as gone; a single one is retried at once.
constexpr int kFailedReadsBeforeGone = 30;

// ioctl, tried again when a signal cut it short.
int control(int device, unsigned long request, void* argument) {
  int result = 0;
  do {
    result = ::ioctl(device, request, argument);
  } while (result < 0 && errno == EINTR);
  return result;
}

bool isGoneError(int error) { return error == ENODEV || error == ENXIO || error == ENOENT; }

bool canStream(int device) {
  v4l2_capability capability{};
  if (control(device, VIDIOC_QUERYCAP, &capability) < 0) {
    return false;
  }
  const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                 ? capability.device_caps
                                 : capability.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0;
}

std::vector<std::uint32_t> offeredFormats(int device) {
  std::vector<std::uint32_t> offered;
  v4l2_fmtdesc description{};
  description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  while (control(device, VIDIOC_ENUM_FMT, &description) == 0) {
    offered.push_back(description.pixelformat);
    ++description.index;
  }
  return offered;
}

v4l2_format formatRequest(std::uint32_t fourcc, cv::Size asked) {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.width = static_cast<std::uint32_t>(asked.width);
  format.fmt.pix.height = static_cast<std::uint32_t>(asked.height);
  format.fmt.pix.field = V4L2_FIELD_ANY;
  return format;
}

// The first taken format the camera gives at asked, else the first taken format it offers at
// whatever size it gives; 0 when it offers none of them.
std::uint32_t chosenFormat(int device, cv::Size asked) {
  const std::vector<std::uint32_t> offered = offeredFormats(device);
  std::uint32_t fallback = 0;
  for (const std::uint32_t fourcc : takenFormats()) {
    if (std::find(offered.begin(), offered.end(), fourcc) == offered.end()) {
      continue;
    }
    fallback = fallback != 0 ? fallback : fourcc;
    v4l2_format tried = formatRequest(fourcc, asked);
    if (control(device, VIDIOC_TRY_FMT, &tried) == 0 && tried.fmt.pix.pixelformat == fourcc &&
        static_cast<int>(tried.fmt.pix.width) == asked.width &&
        static_cast<int>(tried.fmt.pix.height) == asked.height) {
      return fourcc;
    }
  }
  return fallback;
}

// The layout as the driver set it, rows at least as long as their pixels (some drivers give
// no pitch, or too short a one).
PictureLayout layoutOf(const v4l2_pix_format& format) {
  PictureLayout layout;
  layout.fourcc = format.pixelformat;
  layout.size = cv::Size(static_cast<int>(format.width), static_cast<int>(format.height));
  layout.bytesPerLine =
      std::max<std::size_t>(format.bytesperline, packedRowBytes(layout.fourcc, layout.size.width));
  return layout;
}

// What a request the camera refused means: another program holds it, or this path cannot
// read it.
DirectCamera::Opened refusal(int error) {
  return error == EBUSY ? DirectCamera::Opened::Busy : DirectCamera::Opened::Unusable;
}

}  // namespace

DirectCamera::Opened DirectCamera::open(cv::Size asked) {
  close();
  device = ::open(kCameraPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) {
    return isGoneError(errno) ? Opened::Missing : refusal(errno);
  }
  const Opened opened = startStream(asked);
  if (opened != Opened::Yes) {
    close();
  }
  return opened;
}

DirectCamera::Opened DirectCamera::startStream(cv::Size asked) {
  if (!canStream(device)) {
    return Opened::Unusable;
  }
  const std::uint32_t fourcc = chosenFormat(device, asked);
  if (fourcc == 0) {
    return Opened::Unusable;
  }
  v4l2_format format = formatRequest(fourcc, asked);
  if (control(device, VIDIOC_S_FMT, &format) < 0) {
    return refusal(errno);
  }
  layout = layoutOf(format.fmt.pix);
  if (!isTakenLayout(layout)) {
    return Opened::Unusable;
  }
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (control(device, VIDIOC_REQBUFS, &request) < 0) {
    return refusal(errno);
  }
  for (std::uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    buffer.index = index;
    if (control(device, VIDIOC_QUERYBUF, &buffer) < 0) {
      return refusal(errno);
    }
    void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, device,
                         static_cast<off_t>(buffer.m.offset));
    if (start == MAP_FAILED) {
      return refusal(errno);
    }
    mappings.push_back({start, buffer.length});
    if (control(device, VIDIOC_QBUF, &buffer) < 0) {
      return refusal(errno);
    }
  }
  if (mappings.empty()) {
    return Opened::Unusable;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (control(device, VIDIOC_STREAMON, &type) < 0) {
    return refusal(errno);
  }
  failedReads = 0;
  return Opened::Yes;
}

DirectCamera::Read DirectCamera::read(cv::Mat& frame, std::chrono::milliseconds wait) {
  if (device < 0) {
    return Read::Gone;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(device, &readable);
  timeval bound{static_cast<time_t>(wait.count() / 1000),
                static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  const int ready = ::select(device + 1, &readable, nullptr, nullptr, &bound);
  if (ready <= 0) {
    return Read::Nothing;  // none within the wait, or a signal: the next look comes at once
  }
  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (control(device, VIDIOC_DQBUF, &buffer) < 0) {
    if (errno == EAGAIN) {
      return Read::Nothing;
    }
    return isGoneError(errno) || ++failedReads >= kFailedReadsBeforeGone ? Read::Gone
                                                                         : Read::Nothing;
  }
  failedReads = 0;
  bool whole = false;
  if (buffer.index < mappings.size() && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0) {
    const Mapping& mapping = mappings[buffer.index];
    whole = bufferToTurnedPicture(layout, static_cast<const unsigned char*>(mapping.start),
                                  std::min<std::size_t>(buffer.bytesused, mapping.length),
                                  kPictureTurnDegrees, frame);
  }
  if (control(device, VIDIOC_QBUF, &buffer) < 0 && isGoneError(errno)) {
    return Read::Gone;
  }
  return whole ? Read::Picture : Read::Spoiled;
}

void DirectCamera::close() {
  if (device < 0) {
    return;
  }
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  control(device, VIDIOC_STREAMOFF, &type);
  for (const Mapping& mapping : mappings) {
    ::munmap(mapping.start, mapping.length);
  }
  mappings.clear();
  ::close(device);
  device = -1;
}
