// Camera 0 through V4L2 with memory-mapped buffers, single- or multi-planar, as the kernel's
// V4L2 documentation describes streaming capture.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "direct_camera.h"
#include "picture_turn.h"

namespace {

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

bool isMultiPlanar(std::uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

CameraRefusal refused(CameraRefusal::Reason reason, int error = 0, const char* request = "") {
  CameraRefusal refusal;
  refusal.reason = reason;
  refusal.device = kDirectCameraPath;
  refusal.error = error;
  refusal.request = request;
  return refusal;
}

// What a request the camera refused means: another program holds it, or it failed.
CameraRefusal requestRefused(const char* request, int error) {
  return error == EBUSY ? refused(CameraRefusal::Reason::Busy, error)
                        : refused(CameraRefusal::Reason::RequestRefused, error, request);
}

CameraRefusal openRefused(int error) {
  using Reason = CameraRefusal::Reason;
  if (isGoneError(error)) {
    return refused(Reason::Missing, error);
  }
  if (error == EBUSY) {
    return refused(Reason::Busy, error);
  }
  return refused(error == EACCES || error == EPERM ? Reason::Denied : Reason::CannotOpen, error);
}

// The capture buffer type the node streams with, or the reason it cannot be read.
CameraRefusal captureType(int device, std::uint32_t& type) {
  using Reason = CameraRefusal::Reason;
  v4l2_capability capability{};
  if (control(device, VIDIOC_QUERYCAP, &capability) < 0) {
    return refused(Reason::NotCapture, errno);
  }
  const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                                 ? capability.device_caps
                                 : capability.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) != 0) {
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  } else if ((caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE) != 0) {
    type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
  } else {
    return refused(Reason::NotCapture);
  }
  if ((caps & V4L2_CAP_STREAMING) == 0) {
    return refused((caps & V4L2_CAP_READWRITE) != 0 ? Reason::ReadOnly : Reason::NotCapture);
  }
  return refused(Reason::None);
}

std::vector<std::uint32_t> offeredFormats(int device, std::uint32_t type) {
  std::vector<std::uint32_t> offered;
  v4l2_fmtdesc description{};
  description.type = type;
  while (control(device, VIDIOC_ENUM_FMT, &description) == 0) {
    offered.push_back(description.pixelformat);
    ++description.index;
  }
  return offered;
}

v4l2_format formatRequest(std::uint32_t type, std::uint32_t fourcc, cv::Size asked) {
  v4l2_format format{};
  format.type = type;
  const auto width = static_cast<std::uint32_t>(asked.width);
  const auto height = static_cast<std::uint32_t>(asked.height);
  if (isMultiPlanar(type)) {
    format.fmt.pix_mp.pixelformat = fourcc;
    format.fmt.pix_mp.width = width;
    format.fmt.pix_mp.height = height;
    format.fmt.pix_mp.field = V4L2_FIELD_ANY;
    format.fmt.pix_mp.num_planes = 1;
  } else {
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.field = V4L2_FIELD_ANY;
  }
  return format;
}

// The layout as the driver set it, rows at least as long as their pixels (some drivers give
// no pitch, or too short a one). A multi-planar format in more than one plane has none.
PictureLayout layoutOf(const v4l2_format& format) {
  PictureLayout layout;
  std::size_t pitch = 0;
  if (isMultiPlanar(format.type)) {
    if (format.fmt.pix_mp.num_planes != 1) {
      return layout;
    }
    layout.fourcc = format.fmt.pix_mp.pixelformat;
    layout.size = cv::Size(static_cast<int>(format.fmt.pix_mp.width),
                           static_cast<int>(format.fmt.pix_mp.height));
    pitch = format.fmt.pix_mp.plane_fmt[0].bytesperline;
  } else {
    layout.fourcc = format.fmt.pix.pixelformat;
    layout.size =
        cv::Size(static_cast<int>(format.fmt.pix.width), static_cast<int>(format.fmt.pix.height));
    pitch = format.fmt.pix.bytesperline;
  }
  layout.bytesPerLine = std::max(pitch, packedRowBytes(layout.fourcc, layout.size.width));
  return layout;
}

bool givesSize(int device, std::uint32_t type, std::uint32_t fourcc, cv::Size asked) {
  v4l2_format tried = formatRequest(type, fourcc, asked);
  if (control(device, VIDIOC_TRY_FMT, &tried) < 0) {
    return false;
  }
  const PictureLayout layout = layoutOf(tried);
  return layout.fourcc == fourcc && layout.size == asked;
}

// The taken formats offered, most wanted first: those that give asked, then the rest.
std::vector<std::uint32_t> candidateFormats(int device, std::uint32_t type, cv::Size asked,
                                            const std::vector<std::uint32_t>& offered) {
  std::vector<std::uint32_t> atSize;
  std::vector<std::uint32_t> otherwise;
  for (const std::uint32_t fourcc : takenFormats()) {
    if (std::find(offered.begin(), offered.end(), fourcc) == offered.end()) {
      continue;
    }
    (givesSize(device, type, fourcc, asked) ? atSize : otherwise).push_back(fourcc);
  }
  atSize.insert(atSize.end(), otherwise.begin(), otherwise.end());
  return atSize;
}

// One buffer's record for a call; a multi-planar one points at planes of its own.
class BufferRecord {
 public:
  BufferRecord(std::uint32_t type, std::uint32_t index) {
    record.type = type;
    record.memory = V4L2_MEMORY_MMAP;
    record.index = index;
    if (isMultiPlanar(type)) {
      record.m.planes = planes.data();
      record.length = static_cast<std::uint32_t>(planes.size());
    }
  }
  BufferRecord(const BufferRecord&) = delete;
  BufferRecord& operator=(const BufferRecord&) = delete;

  v4l2_buffer* get() { return &record; }
  std::uint32_t index() const { return record.index; }
  std::uint32_t flags() const { return record.flags; }
  bool multiPlanar() const { return isMultiPlanar(record.type); }
  std::size_t length() const { return multiPlanar() ? planes[0].length : record.length; }
  off_t offset() const {
    return static_cast<off_t>(multiPlanar() ? planes[0].m.mem_offset : record.m.offset);
  }
  // Where the picture starts in the buffer, and its bytes.
  std::size_t dataOffset() const { return multiPlanar() ? planes[0].data_offset : 0; }
  std::size_t bytesUsed() const {
    const std::size_t used = multiPlanar() ? planes[0].bytesused : record.bytesused;
    return used > dataOffset() ? used - dataOffset() : 0;
  }

 private:
  v4l2_buffer record{};
  std::array<v4l2_plane, VIDEO_MAX_PLANES> planes{};
};

}  // namespace

CameraRefusal DirectCamera::open(cv::Size asked) {
  close();
  device = ::open(kDirectCameraPath, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) {
    return openRefused(errno);
  }
  CameraRefusal refusal = startStream(asked);
  if (refusal.reason != CameraRefusal::Reason::None) {
    close();
  }
  return refusal;
}

CameraRefusal DirectCamera::startStream(cv::Size asked) {
  using Reason = CameraRefusal::Reason;
  if (CameraRefusal refusal = captureType(device, bufferType); refusal.reason != Reason::None) {
    return refusal;
  }
  const std::vector<std::uint32_t> offered = offeredFormats(device, bufferType);
  const std::vector<std::uint32_t> candidates =
      candidateFormats(device, bufferType, asked, offered);
  if (candidates.empty()) {
    CameraRefusal refusal = refused(Reason::NoFormatTaken);
    refusal.offered = offered;
    return refusal;
  }
  v4l2_format format =
      formatRequest(bufferType, candidates[streamRefusals % candidates.size()], asked);
  if (control(device, VIDIOC_S_FMT, &format) < 0) {
    return requestRefused("VIDIOC_S_FMT", errno);
  }
  layout = layoutOf(format);
  if (!isTakenLayout(layout)) {
    CameraRefusal refusal = refused(Reason::NoFormatTaken);
    refusal.offered = offered;
    return refusal;
  }
  if (CameraRefusal refusal = mapBuffers(); refusal.reason != Reason::None) {
    return refusal;
  }
  // Optional: a driver without the event is reopened when its silence says so.
  v4l2_event_subscription subscription{};
  subscription.type = V4L2_EVENT_SOURCE_CHANGE;
  control(device, VIDIOC_SUBSCRIBE_EVENT, &subscription);
  auto type = static_cast<v4l2_buf_type>(bufferType);
  if (control(device, VIDIOC_STREAMON, &type) < 0) {
    const int error = errno;
    if (error == EBUSY) {
      return refused(Reason::Busy, error);
    }
    ++streamRefusals;  // the next open asks for the next format, which may need less bandwidth
    return refused(Reason::StreamRefused, error);
  }
  streamRefusals %= static_cast<unsigned>(candidates.size());  // kept: the format that runs
  failedReads = 0;
  return refused(Reason::None);
}

CameraRefusal DirectCamera::mapBuffers() {
  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = bufferType;
  request.memory = V4L2_MEMORY_MMAP;
  if (control(device, VIDIOC_REQBUFS, &request) < 0) {
    return requestRefused("VIDIOC_REQBUFS", errno);
  }
  for (std::uint32_t index = 0; index < request.count; ++index) {
    BufferRecord buffer(bufferType, index);
    if (control(device, VIDIOC_QUERYBUF, buffer.get()) < 0) {
      return requestRefused("VIDIOC_QUERYBUF", errno);
    }
    void* start = ::mmap(nullptr, buffer.length(), PROT_READ | PROT_WRITE, MAP_SHARED, device,
                         buffer.offset());
    if (start == MAP_FAILED) {
      return requestRefused("mmap", errno);
    }
    mappings.push_back({start, buffer.length()});
    if (control(device, VIDIOC_QBUF, buffer.get()) < 0) {
      return requestRefused("VIDIOC_QBUF", errno);
    }
  }
  if (mappings.empty()) {
    return refused(CameraRefusal::Reason::RequestRefused, ENOMEM, "VIDIOC_REQBUFS");
  }
  return refused(CameraRefusal::Reason::None);
}

// After a failed dequeue: a driver may have handed a buffer out all the same. Every buffer
// neither queued nor done is the program's, and goes back.
void DirectCamera::requeueAll() {
  for (std::uint32_t index = 0; index < mappings.size(); ++index) {
    BufferRecord buffer(bufferType, index);
    if (control(device, VIDIOC_QUERYBUF, buffer.get()) == 0 &&
        (buffer.flags() & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE)) == 0) {
      control(device, VIDIOC_QBUF, buffer.get());
    }
  }
}

// Whether one of the events waiting says the source's frame size changed.
bool DirectCamera::sourceChanged() {
  bool changed = false;
  v4l2_event event{};
  while (control(device, VIDIOC_DQEVENT, &event) == 0) {
    changed = changed || (event.type == V4L2_EVENT_SOURCE_CHANGE &&
                          (event.u.src_change.changes & V4L2_EVENT_SRC_CH_RESOLUTION) != 0);
  }
  return changed;
}

DirectCamera::Read DirectCamera::read(cv::Mat& frame, std::chrono::milliseconds wait) {
  if (device < 0) {
    return Read::Gone;
  }
  fd_set readable;
  fd_set exceptional;  // where V4L2 says an event waits
  FD_ZERO(&readable);
  FD_ZERO(&exceptional);
  FD_SET(device, &readable);
  FD_SET(device, &exceptional);
  timeval bound{static_cast<time_t>(wait.count() / 1000),
                static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  const int ready = ::select(device + 1, &readable, nullptr, &exceptional, &bound);
  if (ready <= 0) {
    return Read::Nothing;  // none within the wait, or a signal: the next look comes at once
  }
  if (FD_ISSET(device, &exceptional) && sourceChanged()) {
    return Read::Changed;
  }
  if (!FD_ISSET(device, &readable)) {
    return Read::Nothing;
  }
  BufferRecord buffer(bufferType, 0);
  if (control(device, VIDIOC_DQBUF, buffer.get()) < 0) {
    const int error = errno;
    if (error == EAGAIN) {
      return Read::Nothing;
    }
    if (isGoneError(error)) {
      return Read::Gone;
    }
    requeueAll();
    return ++failedReads >= kFailedReadsBeforeGone ? Read::Gone : Read::Nothing;
  }
  failedReads = 0;
  bool whole = false;
  if (buffer.index() < mappings.size() && (buffer.flags() & V4L2_BUF_FLAG_ERROR) == 0) {
    const Mapping& mapping = mappings[buffer.index()];
    const std::size_t start = std::min(buffer.dataOffset(), mapping.length);
    whole = bufferToTurnedPicture(layout, static_cast<const unsigned char*>(mapping.start) + start,
                                  std::min(buffer.bytesUsed(), mapping.length - start),
                                  kPictureTurnDegrees, frame);
  }
  if (control(device, VIDIOC_QBUF, buffer.get()) < 0 && isGoneError(errno)) {
    return Read::Gone;
  }
  return whole ? Read::Picture : Read::Spoiled;
}

void DirectCamera::close() {
  if (device < 0) {
    return;
  }
  auto type = static_cast<v4l2_buf_type>(bufferType);
  control(device, VIDIOC_STREAMOFF, &type);
  for (const Mapping& mapping : mappings) {
    ::munmap(mapping.start, mapping.length);
  }
  mappings.clear();
  ::close(device);
  device = -1;
}
