#pragma once

#include <string>
#include <vector>

// The window needs a display that answers. Without one, Qt aborts the program
// from inside the window's creation, so the entry checks first and says why
// in one line.

// The variables that decide where the window goes; empty when unset.
struct DisplayEnvironment {
  std::string display;         // DISPLAY: the X server
  std::string waylandDisplay;  // WAYLAND_DISPLAY: the compositor's socket
  std::string runtimeDir;      // XDG_RUNTIME_DIR: where a relative socket name lies
  std::string qtPlatform;      // QT_QPA_PLATFORM: Qt's platforms, by the user's choice
  std::string sessionType;     // XDG_SESSION_TYPE: "wayland" makes Qt try Wayland first
  // The platforms Qt has a plugin for (their keys, lower case): without one Qt aborts too.
  // Empty when none could be read: then every platform counts as having one.
  std::vector<std::string> qtPlugins{};
};

DisplayEnvironment displayEnvironmentOfProcess();

// The keys of the platform plugins Qt would find, in lower case: those in
// QT_QPA_PLATFORM_PLUGIN_PATH and in the platforms folder of each of Qt's
// library paths (QT_PLUGIN_PATH's and the installed one), read from each
// plugin's metadata without loading it.
std::vector<std::string> installedQtPlatforms();

// The platform plugins Qt 5 tries, in its order: QT_QPA_PLATFORM's list
// when set, else Wayland in a Wayland session, then its default, X (xcb).
std::vector<std::string> qtPlatformsTried(const DisplayEnvironment& environment);

// The compositor's socket: WAYLAND_DISPLAY (wayland-0 when unset) as an
// absolute path, or under XDG_RUNTIME_DIR; empty when it cannot be formed.
std::string waylandSocketPath(const DisplayEnvironment& environment);

// The one line for standard error when none of the platforms Qt tries can
// open the window, empty when one can: each needs its plugin installed; a
// platform other than X or Wayland (offscreen, say) is then Qt's own to
// judge; X needs a server that lets this user in, Wayland a compositor that
// answers on its socket.
std::string unreachableDisplayLine(const DisplayEnvironment& environment);

// The line for this process; always empty where the desktop is always there
// (Windows) or not checked.
std::string unreachableDisplayLineOfProcess();
