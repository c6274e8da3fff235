#pragma once

#include <string>
#include <utility>

namespace support {

// Success, or the reason for a failure.
struct Outcome {
  bool ok = true;
  std::string reason;
  static Outcome failure(std::string why) { return {false, std::move(why)}; }
};

}  // namespace support
