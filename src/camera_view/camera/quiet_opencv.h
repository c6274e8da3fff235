#pragma once

#include <opencv2/core/utils/logger.hpp>

// Keeps OpenCV's warnings off the console while it lives.
class QuietOpenCv {
 public:
  QuietOpenCv() : level(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
  ~QuietOpenCv() { cv::utils::logging::setLogLevel(level); }
  QuietOpenCv(const QuietOpenCv&) = delete;
  QuietOpenCv& operator=(const QuietOpenCv&) = delete;

 private:
  cv::utils::logging::LogLevel level;
};
