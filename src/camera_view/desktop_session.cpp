#include "desktop_session.h"

#include <cstdlib>

namespace {

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

bool namesDesktopSession(const char* display, const char* waylandDisplay) {
  return isSet(display) || isSet(waylandDisplay);
}

bool desktopSessionAvailable() {
#ifdef __linux__
  return namesDesktopSession(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"));
#else
  // Windows has its desktop always; other systems are not checked.
  return true;
#endif
}
