// The easy OpenCV loop the latency benchmark holds servo-cam against: camera 0 asked for
// 640x480, each frame turned a quarter turn anticlockwise and shown, a 33 ms key wait, and a
// slider whose change pauses 100 ms, as servo-cam's do. It prints a line as each change starts.
#include <chrono>
#include <cstdio>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

int main() {
  cv::VideoCapture capture(0);
  capture.set(cv::CAP_PROP_FRAME_WIDTH, 640);
  capture.set(cv::CAP_PROP_FRAME_HEIGHT, 480);
  cv::namedWindow("capture", cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
  cv::createTrackbar("A", "capture", nullptr, 180, [](int, void*) {
    std::printf("slider\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  cv::Mat frame, turned;
  do {
    if (capture.read(frame)) {
      const cv::Point2f centre(static_cast<float>(frame.cols) / 2,
                               static_cast<float>(frame.rows) / 2);
      cv::warpAffine(frame, turned, cv::getRotationMatrix2D(centre, 90, 1), frame.size());
      cv::imshow("capture", turned);
    }
  } while (cv::waitKey(33) != 27);
}
