/*
 * Turns a CameraRefusal into the line that tells the user why a camera gives no picture and what
 * may help. refusalLine picks the text by reason and leaves the two longer cases to formatsLine
 * and streamLine, which spell pixel formats through fourccName and sort out raw Bayer through
 * isRawBayer. Nothing is printed or kept here: each call builds a new string from its argument,
 * ending in a newline unless the reason is unknown.
 */
#include "camera_refusal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

// The first letter lands in the lowest byte, as V4L2 packs its codes. Each char passes through
// unsigned char first, since a negative one would be sign-extended over the bytes above it.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24U;
}

// The Bayer formats of linux/videodev2.h: 8, 10, 12, 14 and 16 bits, plain or packed
// (MIPI), in the four orders.
constexpr std::array<std::uint32_t, 36> kRawBayer = {
    fourcc('B', 'A', '8', '1'), fourcc('G', 'B', 'R', 'G'), fourcc('G', 'R', 'B', 'G'),
    fourcc('R', 'G', 'G', 'B'), fourcc('B', 'G', '1', '0'), fourcc('G', 'B', '1', '0'),
    fourcc('B', 'A', '1', '0'), fourcc('R', 'G', '1', '0'), fourcc('p', 'B', 'A', 'A'),
    fourcc('p', 'G', 'A', 'A'), fourcc('p', 'g', 'A', 'A'), fourcc('p', 'R', 'A', 'A'),
    fourcc('B', 'G', '1', '2'), fourcc('G', 'B', '1', '2'), fourcc('B', 'A', '1', '2'),
    fourcc('R', 'G', '1', '2'), fourcc('p', 'B', 'C', 'C'), fourcc('p', 'G', 'C', 'C'),
    fourcc('p', 'g', 'C', 'C'), fourcc('p', 'R', 'C', 'C'), fourcc('B', 'G', '1', '4'),
    fourcc('G', 'B', '1', '4'), fourcc('G', 'R', '1', '4'), fourcc('R', 'G', '1', '4'),
    fourcc('p', 'B', 'E', 'E'), fourcc('p', 'G', 'E', 'E'), fourcc('p', 'g', 'E', 'E'),
    fourcc('p', 'R', 'E', 'E'), fourcc('B', 'Y', 'R', '2'), fourcc('G', 'B', '1', '6'),
    fourcc('G', 'R', '1', '6'), fourcc('R', 'G', '1', '6'), fourcc('p', 'B', 'A', '8'),
    fourcc('p', 'G', 'A', '8'), fourcc('p', 'g', 'A', '8'), fourcc('p', 'R', 'A', '8'),
};

// V4L2 marks a big-endian format in the top bit of the fourth character, so the bit must be
// cleared before that byte is read as a letter.
constexpr std::uint32_t kBigEndianFlag = 1U << 31U;

std::string joined(const std::vector<std::uint32_t>& formats) {
  std::string names;
  for (const std::uint32_t format : formats) {
    names += (names.empty() ? "" : ", ") + fourccName(format);
  }
  return names;
}

// The empty list must be handled first: all_of is true of an empty range and would report raw
// Bayer. One format outside kRawBayer is enough to get the general message.
std::string formatsLine(const CameraRefusal& refusal) {
  const std::string& device = refusal.device;
  if (refusal.offered.empty()) {
    return "[!] " + device + " offers no pixel format\n";
  }
  const std::string offered = joined(refusal.offered);
  if (std::all_of(refusal.offered.begin(), refusal.offered.end(), isRawBayer)) {
    return "[!] " + device + " offers only raw Bayer (" + offered +
           "): the camera needs libcamera; start servo-cam as libcamerify servo-cam (package "
           "libcamera-v4l2)\n";
  }
  return "[!] " + device + " offers only " + offered +
         ", no format servo-cam reads; the camera may have another /dev/videoN that offers one "
         "(v4l2-ctl --list-devices tells)\n";
}

std::string streamLine(const CameraRefusal& refusal) {
  // Copied into a string at once, because a later strerror call may overwrite the text it points
  // to.
  const std::string why = std::strerror(refusal.error);
  // For ENOSPC the system's text speaks of space on a device, which would mislead here, so the USB
  // cause is added.
  const std::string hint =
      refusal.error == ENOSPC
          ? " (not enough USB bandwidth: plug the camera into a port of its own, or unplug other "
            "cameras on its hub)"
          : "";
  return "[!] " + refusal.device + " would not start its stream: " + why + hint +
         "; trying again every second, in each format it offers\n";
}

}  // namespace

std::string fourccName(std::uint32_t format) {
  std::string name;
  for (unsigned shift = 0; shift < 32; shift += 8) {
    const char letter = static_cast<char>(((format & ~kBigEndianFlag) >> shift) & 0xFFU);
    name += letter >= ' ' && letter <= '~' ? letter : '?';
  }
  while (!name.empty() && name.back() == ' ') {
    name.pop_back();
  }
  return (format & kBigEndianFlag) != 0 ? name + "-BE" : name;
}

// Compares the whole code, so a format carrying the big-endian flag does not match.
bool isRawBayer(std::uint32_t format) {
  return std::find(kRawBayer.begin(), kRawBayer.end(), format) != kRawBayer.end();
}

std::string refusalLine(const CameraRefusal& refusal) {
  using Reason = CameraRefusal::Reason;
  const std::string& device = refusal.device;
  switch (refusal.reason) {
    case Reason::Denied:
      return "[!] cannot open " + device + ": " + std::strerror(refusal.error) +
             " (cameras belong to the group video: sudo usermod -aG video $USER, then log in "
             "again)\n";
    case Reason::CannotOpen:
      return "[!] cannot open " + device + ": " + std::strerror(refusal.error) + "\n";
    case Reason::NotCapture:
      return "[!] " + device +
             " is not a camera's capture node (a metadata or codec node, say); the camera may be "
             "another /dev/videoN (v4l2-ctl --list-devices tells)\n";
    case Reason::ReadOnly:
      return "[!] " + device +
             " offers its frames only through read(), not the streaming I/O servo-cam takes\n";
    case Reason::NoReadableFormat:
      return formatsLine(refusal);
    case Reason::RequestRefused:
      return "[!] " + device + " refused " + refusal.request + ": " + std::strerror(refusal.error) +
             "; trying again every second\n";
    case Reason::StreamRefused:
      return streamLine(refusal);
    case Reason::NothingWhole:
      return "[!] " + device +
             " delivers frames, but none is whole (each flagged damaged or cut short): check the "
             "camera's cable and USB port\n";
    // A reason without a case yields an empty string, not a line.
    default:
      return "";
  }
}
