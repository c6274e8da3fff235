/*
 * Turns the emulated camera's log into a CameraLog in one pass from the top. The first word of
 * each line picks the branch, which reads the words after it by position; some branches append to
 * a list, so the lists keep the file's order, while others raise a counter. A line with an unknown
 * first word is skipped.
 */
#include "camera_log.h"

#include <fstream>
#include <sstream>

namespace camera_stamp {

CameraLog readCameraLog(const std::string& path) {
  CameraLog log;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "clock") {
      words >> log.epoch >> log.period;
    } else if (kind == "fill") {
      std::uint32_t number = 0;
      std::uint32_t sequence = 0;
      unsigned buffer = 0;
      std::string quality;
      // Sequence and buffer are read just to reach the quality. A bad frame goes into both lists:
      // "fill 12 14 2 bad" puts 12 in filled and in bad.
      words >> number >> sequence >> buffer >> quality;
      log.filled.push_back(number);
      if (quality == "bad") {
        log.bad.push_back(number);
      }
    } else if (kind == "drop") {
      std::uint32_t number = 0;
      words >> number;
      log.dropped.push_back(number);
    } else if (kind == "dqbuf") {
      CameraLog::Dequeued dequeued{};
      std::uint32_t sequence = 0;
      words >> dequeued.number >> sequence >> dequeued.at;
      log.dequeued.push_back(dequeued);
    } else if (kind == "unplug") {
      ++log.unplugs;
    } else if (kind == "replug") {
      ++log.replugs;
    } else if (kind == "stall") {
      ++log.stalls;
    } else if (kind == "resume") {
      ++log.resumes;
    } else if (kind == "fail") {
      std::string error;
      std::string taken;
      // Without a second word, taken stays empty and the line counts as a failure that handed out
      // no buffer.
      words >> error >> taken;
      ++log.failedDequeues;
      log.buffersTakenByFailures += taken == "taken" ? 1 : 0;
    } else if (kind == "format") {
      std::string name;
      words >> name;
      log.formatsSet.push_back(name);
    } else if (kind == "refuse") {
      std::string request;
      words >> request;
      log.refusals.push_back(request);
    } else if (kind == "switch") {
      ++log.switches;
    } else if (kind == "busy") {
      ++log.busyRefusals;
    } else if (kind == "reqbufs") {
      unsigned count = 0;
      words >> count;
      log.bufferCounts.push_back(count);
    } else if (kind == "open") {
      Nanoseconds at = 0;
      words >> at;
      log.opens.push_back(at);
    } else if (kind == "ioctl") {
      std::string request;
      words >> request;
      log.unanswered.push_back(request);
    }
  }
  return log;
}

}  // namespace camera_stamp
