#include "end_request.h"

#include "window_toolkit.h"

namespace {

constexpr signed char kEndKey = 27;

}  // namespace

bool isEndKey(int keyCode) { return static_cast<signed char>(keyCode) == kEndKey; }

bool endRequested(int keyCode) {
  // Taken first, every pass: an Escape left in the latch, where the key alone ends this loop,
  // would end the next loop at its first pass.
  const bool escapePressed = takeEscapePress();
  return escapePressed || isEndKey(keyCode) || windowClosed();
}
