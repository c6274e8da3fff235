// Cost of turning one camera frame, against the warp alone and a plain copy.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "rotate_image.h"
#include "servo_cam.h"

namespace {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr double kQuarterTurn = 90.0;  // what the capture loop asks for
constexpr double kOffQuarterTurn = 30.0;

cv::Mat cameraFrame() {
  cv::Mat frame(kFrameHeight, kFrameWidth, CV_8UC3);
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(256));
  return frame;
}

cv::Matx23f quarterTurnMatrix(cv::Size size) {
  const cv::Point2f centre(static_cast<float>(size.width / 2), static_cast<float>(size.height / 2));
  return cv::Matx23f(cv::getRotationMatrix2D(centre, kQuarterTurn, 1.0));
}

void setFrameBytes(benchmark::State& state, const cv::Mat& frame) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(frame.total() * frame.elemSize()));
}

void BM_RotateImage(benchmark::State& state, double angleDegrees) {
  keepFrameBuffersInHeap();  // as the program runs it: the turned buffer is a new one each pass
  cv::Mat frame = cameraFrame();
  for (auto _ : state) {
    rotateImage(frame, angleDegrees);
    benchmark::DoNotOptimize(frame.data);
    benchmark::ClobberMemory();
  }
  setFrameBytes(state, frame);
}

// The general path on its own: the warp into an image that already exists.
void BM_WarpAloneQuarterTurn(benchmark::State& state) {
  const cv::Mat frame = cameraFrame();
  const cv::Matx23f rotation = quarterTurnMatrix(frame.size());
  cv::Mat warped(frame.size(), frame.type());
  for (auto _ : state) {
    cv::warpAffine(frame, warped, rotation, frame.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    benchmark::DoNotOptimize(warped.data);
    benchmark::ClobberMemory();
  }
  setFrameBytes(state, frame);
}

void BM_CloneFrame(benchmark::State& state) {
  const cv::Mat frame = cameraFrame();
  for (auto _ : state) {
    cv::Mat copy = frame.clone();
    benchmark::DoNotOptimize(copy.data);
    benchmark::ClobberMemory();
  }
  setFrameBytes(state, frame);
}

// What one pass of the capture loop does with a grabbed frame before showing it.
void BM_CaptureLoopPass(benchmark::State& state) {
  // As the program runs it; without this, glibc's page faults for the two
  // frame-sized buffers cost several times the rotation.
  keepFrameBuffersInHeap();
  const cv::Mat grabbed = cameraFrame();
  for (auto _ : state) {
    cv::Mat working = grabbed.clone();
    rotateImage(working, kQuarterTurn);
    benchmark::DoNotOptimize(working.data);
    benchmark::ClobberMemory();
  }
  setFrameBytes(state, grabbed);
}

// The same pass as the loop makes it now: the working frame made turned, without the clone.
void BM_CaptureLoopPassOnePass(benchmark::State& state) {
  keepFrameBuffersInHeap();
  const cv::Mat grabbed = cameraFrame();
  for (auto _ : state) {
    cv::Mat working = rotatedImage(grabbed, kQuarterTurn);
    benchmark::DoNotOptimize(working.data);
    benchmark::ClobberMemory();
  }
  setFrameBytes(state, grabbed);
}

}  // namespace

// Wall time: the warp spreads over OpenCV's worker threads.
BENCHMARK_CAPTURE(BM_RotateImage, QuarterTurn, kQuarterTurn)->UseRealTime();
BENCHMARK_CAPTURE(BM_RotateImage, OffQuarterTurn, kOffQuarterTurn)->UseRealTime();
BENCHMARK(BM_WarpAloneQuarterTurn)->UseRealTime();
BENCHMARK(BM_CloneFrame)->UseRealTime();
BENCHMARK(BM_CaptureLoopPass)->UseRealTime();
BENCHMARK(BM_CaptureLoopPassOnePass)->UseRealTime();
