#include "end_request.h"

#include "window_toolkit.h"

namespace {

constexpr signed char kEndKey = 27;

}  // namespace

bool isEndKey(int keyCode) { return static_cast<signed char>(keyCode) == kEndKey; }

bool endRequested(int keyCode) {
  // Taken every time, so that an Escape this wait also returned is not left
  // to end a later loop at once.
  const bool escapePressed = takeEscapePress();
  return escapePressed || isEndKey(keyCode) || windowClosed();
}
