#include "servo_cam.h"

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#ifdef __GLIBC__  // known once a C library header is in
#include <malloc.h>
#endif

#include "camera_reader.h"
#include "capture_loop.h"
#include "command_link.h"
#include "console_output.h"
#include "slider_commands.h"
#include "window_toolkit.h"
#include "wire_format.h"

namespace {

constexpr int kSerialPort = 19;
// glibc's largest mmap threshold: frames up to 4K in size stay in the heap.
constexpr int kHeapFrameBytes = 32 * 1024 * 1024;

}  // namespace

void keepFrameBuffersInHeap() {
#ifdef __GLIBC__
  // Where OpenCV reads the camera, each frame frees a frame-sized image; with
  // the default thresholds glibc unmaps or trims it, which costs several times
  // the rotation in page faults on the next pass.
  mallopt(M_MMAP_THRESHOLD, kHeapFrameBytes);
  mallopt(M_TRIM_THRESHOLD, 2 * kHeapFrameBytes);
#endif
}

void shareOneHeap() {
#ifdef __GLIBC__
  // glibc gives each thread that allocates a heap of its own (the camera's, Qt's event and
  // D-Bus threads), each keeping its freed memory apart: about a megabyte all told, for a
  // few allocations a frame, whose buffers are kept between frames anyway.
  mallopt(M_ARENA_MAX, 1);
#endif
}

int runServoCam() {
  keepFrameBuffersInHeap();
  // Before OpenCV's first parallel job: its pool's workers (TBB's, on Debian) spin after each
  // small job, which costs more than the job saves on frames of this size.
  cv::setNumThreads(1);
  const std::unique_ptr<FrameReader> camera = cameraZeroReader();
  openCaptureWindow();

  consoleOut("[i] try to open COM-port %d\n", kSerialPort);
  if (!commandLink.connect(kSerialPort, kLineBaudRate)) {
    consoleOut("[!] Error open COM-port!\n");
    return 1;
  }
  consoleOut("[i] ok\n");
  keepCommandLink(kSerialPort, kLineBaudRate);
  createSliders(kWindowName);

  runCaptureLoop(camera.get());

  commandLink.disconnect();
  if (camera) {
    camera->close();
  }
  // Not destroyWindow: a window the user closed is gone already under Win32,
  // and destroyWindow throws for it.
  cv::destroyAllWindows();
  return 0;
}
