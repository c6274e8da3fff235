#include "opencv_capture.h"

#include <chrono>
#include <opencv2/imgcodecs.hpp>
#include <utility>
#include <vector>

#include "jpeg_image.h"

namespace {

#ifdef __linux__
constexpr int kCameraBackend = cv::CAP_V4L2;
#else
constexpr int kCameraBackend = cv::CAP_ANY;
#endif

using Read = FrameReader::Read;

bool isV4l2(cv::VideoCapture& capture) { return capture.getBackendName() == "V4L2"; }

// Waits for the camera's next buffer: through V4L2 until the driver has filled one, a short
// while at most; through other back ends, and the first time after an open, as their grab
// does.
Read grabNext(cv::VideoCapture& capture, bool firstAfterOpen) {
  if (!capture.isOpened()) {
    return Read::Failed;
  }
  try {
    // The first grab after an open starts the stream and waits for a frame itself; waitAny
    // would keep that frame back and look for the next.
    if (isV4l2(capture) && !firstAfterOpen) {
      const std::vector<cv::VideoCapture> streams{capture};
      std::vector<int> ready;
      return cv::VideoCapture::waitAny(streams, ready, std::chrono::nanoseconds(kFrameWait).count())
                 ? Read::Frame
                 : Read::Nothing;
    }
    return capture.grab() ? Read::Frame : Read::Nothing;
  } catch (const cv::Exception&) {
    return Read::Failed;  // the device went away under the stream
  }
}

// Asks a V4L2 camera that sends JPEG images for them undecoded, so that a whole one can be
// told from one cut short: OpenCV decodes what it gets, and a cut image shows half grey. True
// when the capture now gives them so.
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

int reopenBackend(cv::VideoCapture& capture) {
  return capture.isOpened() ? static_cast<int>(capture.get(cv::CAP_PROP_BACKEND)) : kCameraBackend;
}

OpenCvCapture::OpenCvCapture(cv::VideoCapture& given, CameraOpener reopen)
    : capture(given), opener(std::move(reopen)), backend(reopenBackend(given)) {
  given.release();  // this copy is the only one: its release closes the device
}

bool OpenCvCapture::isOpen() { return capture.isOpened(); }

FrameReader::Read OpenCvCapture::read(cv::Mat& frame) {
  if (firstAfterOpen && capture.isOpened()) {
    jpegUndecoded = takeJpegUndecoded(capture);  // before the stream's first grab
    jpegBytes = 0;
  }
  const Read take = grabNext(capture, firstAfterOpen);
  firstAfterOpen = false;
  if (take != Read::Frame) {
    return take;
  }
  return decodeGrabbed(capture, jpegUndecoded, jpeg, frame, jpegBytes) ? Read::Frame
                                                                       : Read::Skipped;
}

bool OpenCvCapture::reopen() {
  firstAfterOpen = true;
  try {
    opener(capture, backend);
  } catch (const cv::Exception&) {
    capture.release();
  }
  return capture.isOpened();
}

void OpenCvCapture::close() {
  capture.release();
  firstAfterOpen = true;
}
