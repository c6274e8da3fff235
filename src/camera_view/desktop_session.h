#pragma once

// The window needs a desktop session. Without one, Qt aborts the program
// from inside the window's creation, so the entry checks first.

// True when display or waylandDisplay (the values of DISPLAY and
// WAYLAND_DISPLAY, null when unset) names a session; an empty value names
// none.
bool namesDesktopSession(const char* display, const char* waylandDisplay);

// The one line printed on standard error when there is no session.
inline constexpr const char* kNoDesktopSessionLine =
    "[!] servo-cam needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set\n";

// True when the process may open its window: always, except on Linux
// without DISPLAY and WAYLAND_DISPLAY in its environment.
bool desktopSessionAvailable();
