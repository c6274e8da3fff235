#include "desktop_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QString>
#include <QStringList>
#endif

namespace {

// What an X server said to the connection: a server at work answers within milliseconds; one
// that takes the connection and says nothing (a stopped or hung server) is given this long.
enum class XAnswer { LetsIn, Refuses, Silent };
constexpr std::chrono::seconds kXAnswerBound{5};

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool isXPlatform(const std::string& platform) { return platform == "xcb"; }

// "xcb:name=value" asks for xcb; Qt matches the names without regard to case.
std::string pluginKey(const std::string& platform) {
  std::string key = platform.substr(0, platform.find(':'));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

// Where no plugin could be read at all (a Qt found some other way, an emulator), Qt is left to
// judge: the check never refuses a window that Qt could open.
bool pluginInstalled(const std::string& platform, const DisplayEnvironment& environment) {
  const std::vector<std::string>& plugins = environment.qtPlugins;
  return plugins.empty() ||
         std::find(plugins.begin(), plugins.end(), pluginKey(platform)) != plugins.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    list += (list.empty() ? "" : ", ") + name;
  }
  return list.empty() ? "none" : list;
}

// Qt names its Wayland plugins wayland, wayland-egl, wayland-xcomposite-glx, ...
bool isWaylandPlatform(const std::string& platform) {
  return platform.compare(0, std::strlen("wayland"), "wayland") == 0;
}

std::vector<std::string> splitAtSemicolons(const std::string& list) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= list.size()) {
    const std::string::size_type end = std::min(list.find(';', start), list.size());
    if (end > start) {
      parts.push_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

#ifdef __linux__

// The interface every platform plugin of Qt 5 names in its metadata.
constexpr const char* kPlatformInterface =
    "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface";

void addPluginKeys(const QString& folder, std::vector<std::string>& keys) {
  const QDir directory(folder);
  for (const QString& file : directory.entryList(QDir::Files)) {
    QPluginLoader loader(directory.absoluteFilePath(file));
    const QJsonObject metadata = loader.metaData();
    if (!metadata.value("IID").toString().startsWith(kPlatformInterface)) {
      continue;
    }
    const QJsonArray names = metadata.value("MetaData").toObject().value("Keys").toArray();
    for (const QJsonValue key : names) {
      keys.push_back(key.toString().toLower().toStdString());
    }
  }
}

// libxcb writes the server's refusal ("Authorization required, ...") to
// standard error itself; the caller's one line says it instead.
class QuietStandardError {
 public:
  QuietStandardError() : saved(::dup(STDERR_FILENO)) {
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && nowhere >= 0) {
      ::dup2(nowhere, STDERR_FILENO);
    }
    if (nowhere >= 0) {
      ::close(nowhere);
    }
  }
  ~QuietStandardError() {
    if (saved >= 0) {
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
    }
  }
  QuietStandardError(const QuietStandardError&) = delete;
  QuietStandardError& operator=(const QuietStandardError&) = delete;

 private:
  int saved;
};

// Connects as Qt's X platform does (DISPLAY, XAUTHORITY), then lets go.
bool xServerLetsUsIn(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  const bool connected = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return connected;
}

// xcb_connect waits for the server's reply without end, so it runs on a thread of its own that
// is left to the process's end when the reply does not come in time.
XAnswer xServerAnswer(const std::string& display) {
  struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> letIn;
  };
  const QuietStandardError quiet;
  const auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, display] {
      const bool letIn = xServerLetsUsIn(display);
      const std::lock_guard<std::mutex> lock(attempt->mutex);
      attempt->letIn = letIn;
      attempt->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return xServerLetsUsIn(display) ? XAnswer::LetsIn : XAnswer::Refuses;  // no thread to spare
  }
  std::unique_lock<std::mutex> lock(attempt->mutex);
  if (!attempt->done.wait_for(lock, kXAnswerBound,
                              [&attempt] { return attempt->letIn.has_value(); })) {
    return XAnswer::Silent;
  }
  return *attempt->letIn ? XAnswer::LetsIn : XAnswer::Refuses;
}

bool compositorAnswers(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Without waiting: a compositor whose queue of connections is full is there, only busy.
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket < 0) {
    return false;
  }
  const bool answers =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN;
  ::close(socket);
  return answers;
}

#else

XAnswer xServerAnswer(const std::string&) { return XAnswer::LetsIn; }
bool compositorAnswers(const std::string&) { return true; }

#endif

// xAnswer keeps the X server's answer for the rest of the check: asked once, as a silent one
// costs the whole bound.
bool platformCanOpenWindow(const std::string& platform, const DisplayEnvironment& environment,
                           std::optional<XAnswer>& xAnswer) {
  if (!pluginInstalled(platform, environment)) {
    return false;
  }
  if (isXPlatform(platform)) {
    if (environment.display.empty()) {
      return false;
    }
    if (!xAnswer) {
      xAnswer = xServerAnswer(environment.display);
    }
    return *xAnswer == XAnswer::LetsIn;
  }
  if (isWaylandPlatform(platform)) {
    return compositorAnswers(waylandSocketPath(environment));
  }
  return true;
}

bool anyIs(const std::vector<std::string>& platforms, bool (*isKind)(const std::string&)) {
  return std::any_of(platforms.begin(), platforms.end(), isKind);
}

}  // namespace

DisplayEnvironment displayEnvironmentOfProcess() {
  return {variable("DISPLAY"),         variable("WAYLAND_DISPLAY"),  variable("XDG_RUNTIME_DIR"),
          variable("QT_QPA_PLATFORM"), variable("XDG_SESSION_TYPE"), installedQtPlatforms()};
}

std::vector<std::string> installedQtPlatforms() {
  std::vector<std::string> keys;
#ifdef __linux__
  if (const std::string folder = variable("QT_QPA_PLATFORM_PLUGIN_PATH"); !folder.empty()) {
    addPluginKeys(QString::fromStdString(folder), keys);
  }
  for (const QString& path : QCoreApplication::libraryPaths()) {
    addPluginKeys(path + "/platforms", keys);
  }
#endif
  return keys;
}

std::vector<std::string> qtPlatformsTried(const DisplayEnvironment& environment) {
  if (!environment.qtPlatform.empty()) {
    return splitAtSemicolons(environment.qtPlatform);
  }
  if (environment.sessionType == "wayland") {
    return {"wayland", "xcb"};
  }
  return {"xcb"};
}

std::string waylandSocketPath(const DisplayEnvironment& environment) {
  std::string name = environment.waylandDisplay.empty() ? "wayland-0" : environment.waylandDisplay;
  if (name.front() == '/') {
    return name;
  }
  if (environment.runtimeDir.empty()) {
    return "";
  }
  return environment.runtimeDir + "/" + name;
}

std::string unreachableDisplayLine(const DisplayEnvironment& environment) {
  const std::vector<std::string> tried = qtPlatformsTried(environment);
  std::optional<XAnswer> xAnswer;
  for (const std::string& platform : tried) {
    if (platformCanOpenWindow(platform, environment, xAnswer)) {
      return "";
    }
  }
  std::vector<std::string> platforms;
  std::copy_if(tried.begin(), tried.end(), std::back_inserter(platforms),
               [&environment](const std::string& platform) {
                 return pluginInstalled(platform, environment);
               });
  if (platforms.empty()) {
    const std::string chosen = environment.qtPlatform.empty() ? "" : " (QT_QPA_PLATFORM)";
    return "[!] servo-cam cannot open its window: Qt has no platform plugin for " + joined(tried) +
           chosen + "; it has them for " + joined(environment.qtPlugins) + "\n";
  }
  // Each line names what failed of what Qt would have used.
  if (environment.display.empty() && environment.waylandDisplay.empty()) {
    return "[!] servo-cam needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set\n";
  }
  if (anyIs(platforms, isXPlatform) && !environment.display.empty()) {
    const std::string display = "[!] servo-cam cannot open the display " + environment.display;
    if (xAnswer == XAnswer::Silent) {
      return display +
             " (DISPLAY): something there took the connection but did not answer within " +
             std::to_string(kXAnswerBound.count()) + " seconds\n";
    }
    return display + " (DISPLAY): no X server answers there, or it does not let this user in\n";
  }
  if (anyIs(platforms, isWaylandPlatform)) {
    const std::string name =
        environment.waylandDisplay.empty() ? "wayland-0" : environment.waylandDisplay;
    return "[!] servo-cam cannot open the Wayland display " + name +
           " (WAYLAND_DISPLAY): no compositor answers there\n";
  }
  return "[!] servo-cam needs an X display: WAYLAND_DISPLAY is set but DISPLAY is not"
         " (XWayland is not running)\n";
}

std::string unreachableDisplayLineOfProcess() {
#ifdef __linux__
  return unreachableDisplayLine(displayEnvironmentOfProcess());
#else
  return "";
#endif
}
