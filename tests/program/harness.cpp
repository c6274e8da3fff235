#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

extern char** environ;

namespace harness {

namespace {

constexpr Milliseconds kExitPollInterval(5);
constexpr Milliseconds kWindowPollInterval(50);
constexpr Milliseconds kDisplayStartTimeout(10000);
constexpr Milliseconds kProbeTimeout(10000);
constexpr Milliseconds kStopGrace(2000);
constexpr Milliseconds kReaderDrainTimeout(2000);
constexpr int kSetupFailedStatus = 125;
constexpr int kExecFailedStatus = 127;
constexpr int kPassedDescriptor = 3;
constexpr int kScreenshotTries = 20;  // within a screenshotUntil time-out
constexpr unsigned char kWhiteFrom = 250;
// Qt's groove is about ten rows tall and, with no picture shown, about 65 columns long.
constexpr int kMinGrooveLength = 40;
constexpr int kMinGrooveRows = 4;
constexpr int kMaxGrooveRows = 20;
constexpr int kIntoHandle = 6;  // grab a handle this far left of the groove's end
constexpr int kDragSteps = 6;
constexpr std::size_t kFrameBytes = 3;
constexpr unsigned char kSevenBits = 0x7F;

// Runs inside `unshare -m --propagation private`, so none of its mounts reach the machine.
// Arguments: scratch directory, device for /dev/ttyS18 (may be empty), then the command.
// /dev becomes an overlay on a tmpfs, with the live pts and shm mounts put back; every change
// to /dev afterwards lands in the tmpfs.
constexpr const char* kPrivateDevScript = R"sh(
fail() { echo "private /dev: $*" >&2; exit 125; }
scratch=$1; device=$2; shift 2
mount -t tmpfs tmpfs "$scratch" || fail "cannot mount a tmpfs"
mkdir "$scratch/up" "$scratch/work" "$scratch/old" || fail "cannot make the overlay layers"
mount --rbind /dev "$scratch/old" || fail "cannot bind /dev"
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$scratch/up,workdir=$scratch/work" /dev ||
  fail "cannot mount the overlay on /dev"
mount --rbind "$scratch/old/pts" /dev/pts || fail "cannot bind /dev/pts"
mount --rbind "$scratch/old/shm" /dev/shm || fail "cannot bind /dev/shm"
[ "$(stat -f -c %T /dev)" = overlayfs ] || fail "/dev is not the overlay"
rm -f /dev/ttyS18 || fail "cannot remove ttyS18"
if [ -n "$device" ]; then ln -s "$device" /dev/ttyS18 || fail "cannot link ttyS18"; fi
exec "$@"
)sh";

void closeDescriptor(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string findOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* path = ::getenv("PATH");
  std::stringstream directories(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// The test's environment with the given NAME=VALUE entries added or replaced.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  auto put = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (byName.find(name) == byName.end()) {
      order.push_back(name);
    }
    byName[name] = entry;
  };
  for (char** entry = environ; *entry; ++entry) {
    put(*entry);
  }
  for (const std::string& entry : overrides) {
    put(entry);
  }
  std::vector<std::string> merged;
  for (const std::string& name : order) {
    merged.push_back(byName[name]);
  }
  return merged;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

ExitStatus decodeWaitStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string hexWindowId(WindowId window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%lx", window);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- TimedReader

TimedReader::TimedReader(int descriptor) : fd(descriptor) {
  if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
    wakeFds[0] = wakeFds[1] = -1;
  }
  thread = std::thread([this] { readUntilEnd(); });
}

TimedReader::~TimedReader() {
  if (wakeFds[1] >= 0) {
    const char stop = 0;
    (void)!::write(wakeFds[1], &stop, 1);
  }
  thread.join();
  closeDescriptor(wakeFds[0]);
  closeDescriptor(wakeFds[1]);
  closeDescriptor(fd);
}

void TimedReader::readUntilEnd() {
  char buffer[4096];
  int endErrno = 0;
  for (;;) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
    if (::poll(watched, wakeFds[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      endErrno = errno;
      break;
    }
    if (watched[1].revents != 0) {
      break;
    }
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) {
      const Clock::time_point now = Clock::now();
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back({now, std::string(buffer, static_cast<std::size_t>(count))});
      all.append(buffer, static_cast<std::size_t>(count));
      changed.notify_all();
      continue;
    }
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    endErrno = count < 0 ? errno : 0;
    break;
  }
  std::lock_guard<std::mutex> lock(mutex);
  ended = true;
  error = endErrno;
  changed.notify_all();
}

std::vector<TimedChunk> TimedReader::chunks() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

std::string TimedReader::text() const {
  std::lock_guard<std::mutex> lock(mutex);
  return all;
}

std::optional<Clock::time_point> TimedReader::waitFor(const std::string& needle,
                                                      Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  const bool found = changed.wait_for(
      lock, timeout, [&] { return all.find(needle) != std::string::npos || ended; });
  const std::size_t position = all.find(needle);
  if (!found || position == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t end = position + needle.size();
  std::size_t covered = 0;
  for (const TimedChunk& chunk : received) {
    covered += chunk.bytes.size();
    if (covered >= end) {
      return chunk.at;
    }
  }
  return std::nullopt;
}

bool TimedReader::waitForEnd(Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout, [&] { return ended; });
}

bool TimedReader::waitForQuiet(Milliseconds quiet, Milliseconds timeout) const {
  const Clock::time_point called = Clock::now();
  const Clock::time_point deadline = called + timeout;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (ended) {
      return !received.empty();
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = deadline;
    if (!received.empty()) {
      const Clock::time_point quietFrom = std::max(called, received.back().at) + quiet;
      if (now >= quietFrom) {
        return true;
      }
      wake = std::min(wake, quietFrom);
    }
    if (now >= deadline) {
      return false;
    }
    changed.wait_until(lock, wake);
  }
}

int TimedReader::endError() const {
  std::lock_guard<std::mutex> lock(mutex);
  return error;
}

// ---------------------------------------------------------------- Process

Process::~Process() {
  if (running()) {
    kill();
  }
}

Outcome Process::start(const ProcessOptions& options) {
  if (running() || options.command.empty()) {
    return Outcome::failure("process already running or no command given");
  }
  const std::string program = findOnPath(options.command.front());
  if (program.empty()) {
    return Outcome::failure(options.command.front() + " not found");
  }

  std::vector<std::string> arguments;
  if (options.privateDev) {
    const std::string unshare = findOnPath("unshare");
    const std::string shell = findOnPath("sh");
    if (unshare.empty() || shell.empty()) {
      return Outcome::failure("unshare or sh not found");
    }
    char scratchTemplate[] = "/tmp/servo-dev-XXXXXX";
    if (::mkdtemp(scratchTemplate) == nullptr) {
      return Outcome::failure(std::string("mkdtemp: ") + std::strerror(errno));
    }
    scratchDir = scratchTemplate;
    arguments = {
        unshare,           "-m",          "--propagation", "private",           shell, "-c",
        kPrivateDevScript, "private-dev", scratchDir,      options.serialDevice};
  }
  arguments.push_back(program);
  arguments.insert(arguments.end(), options.command.begin() + 1, options.command.end());

  std::vector<std::string> overrides = options.environment;
  if (!options.display.empty()) {
    overrides.push_back("DISPLAY=" + options.display);
  }
  std::vector<std::string> environment = mergedEnvironment(overrides);
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<char*> envp = pointersTo(environment);

  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    return Outcome::failure("pipe failed");
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return Outcome::failure("pipe failed");
  }
  const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();

  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
      ::_exit(kExecFailedStatus);
    }
    ::dup2(nullInput, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    if (options.passDescriptor == kPassedDescriptor) {
      ::fcntl(kPassedDescriptor, F_SETFD, 0);
    } else if (options.passDescriptor >= 0) {
      ::dup2(options.passDescriptor, kPassedDescriptor);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(kExecFailedStatus);
  }
  const int forkErrno = errno;
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (nullInput >= 0) {
    ::close(nullInput);
  }
  if (child < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return Outcome::failure(std::string("fork: ") + std::strerror(forkErrno));
  }
  ::setpgid(child, child);  // also here, so a kill right after start reaches the group
  pid = child;
  stdoutReader.emplace(outPipe[0]);
  stderrReader.emplace(errPipe[0]);
  return {};
}

std::optional<ExitStatus> Process::waitForExit(Milliseconds timeout) {
  const std::optional<ExitStatus> status = exitWithin(timeout);
  if (!status) {
    kill();
  }
  return status;
}

std::optional<ExitStatus> Process::exitWithin(Milliseconds timeout) {
  if (!running()) {
    return std::nullopt;
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      pid = -1;
      if (!scratchDir.empty()) {
        ::rmdir(scratchDir.c_str());
        scratchDir.clear();
      }
      return decodeWaitStatus(status);
    }
    if (done < 0 && errno != EINTR) {
      pid = -1;
      return std::nullopt;
    }
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(kExitPollInterval);
  }
}

std::optional<ExitStatus> Process::terminate(Milliseconds grace) {
  if (!running()) {
    return std::nullopt;
  }
  ::kill(-pid, SIGTERM);
  return waitForExit(grace);
}

void Process::kill() {
  if (!running()) {
    return;
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  if (!scratchDir.empty()) {
    ::rmdir(scratchDir.c_str());
    scratchDir.clear();
  }
}

// ---------------------------------------------------------------- tools

Outcome toolAvailable(const std::string& name) {
  if (findOnPath(name).empty()) {
    return Outcome::failure(name + " is not installed");
  }
  return {};
}

ToolResult runTool(const std::vector<std::string>& command, const std::string& display,
                   Milliseconds timeout) {
  ToolResult result;
  Process tool;
  ProcessOptions options;
  options.command = command;
  options.display = display;
  const Outcome started = tool.start(options);
  if (!started.ok) {
    result.errors = started.reason;
    return result;
  }
  result.status = tool.waitForExit(timeout);
  tool.output().waitForEnd(kReaderDrainTimeout);
  tool.errors().waitForEnd(kReaderDrainTimeout);
  result.output = tool.output().text();
  result.errors = tool.errors().text();
  return result;
}

Outcome windowToolsAvailable() {
  for (const char* tool : {"xdotool", "import"}) {
    if (Outcome available = toolAvailable(tool); !available.ok) {
      return available;
    }
  }
  return {};
}

Outcome privateDevSupported() {
  static const Outcome supported = [] {
    if (::geteuid() != 0) {
      return Outcome::failure("a private /dev needs root");
    }
    for (const char* tool : {"unshare", "mount", "sh", "stat"}) {
      if (Outcome available = toolAvailable(tool); !available.ok) {
        return available;
      }
    }
    Process probe;
    ProcessOptions options;
    options.command = {"sh", "-c",
                       "test -L /dev/ttyS18 && test \"$(readlink /dev/ttyS18)\" = /dev/null"};
    options.privateDev = true;
    options.serialDevice = "/dev/null";
    if (Outcome started = probe.start(options); !started.ok) {
      return started;
    }
    const std::optional<ExitStatus> status = probe.waitForExit(kProbeTimeout);
    probe.errors().waitForEnd(kReaderDrainTimeout);
    if (!status || *status != 0) {
      return Outcome::failure("a private /dev could not be set up here: " + probe.errors().text());
    }
    return Outcome{};
  }();
  return supported;
}

// ---------------------------------------------------------------- PseudoTerminal

PseudoTerminal::~PseudoTerminal() {
  masterReader.reset();
  closeDescriptor(master);
  closeDescriptor(slave);
}

Outcome PseudoTerminal::open() {
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    return Outcome::failure(std::string("openpty: ") + std::strerror(errno));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  slaveName = name;
  return {};
}

void PseudoTerminal::startReading() {
  if (master >= 0 && !masterReader) {
    // The reader owns a copy; this one stays for what the far end sends.
    masterReader.emplace(::fcntl(master, F_DUPFD_CLOEXEC, 0));
  }
}

bool PseudoTerminal::sendFromFarEnd(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::write(master, bytes.data() + sent, bytes.size() - sent);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

void PseudoTerminal::closeSlave() { closeDescriptor(slave); }

// ---------------------------------------------------------------- VirtualDisplay

Outcome VirtualDisplay::start(int width, int height) {
  if (Outcome available = toolAvailable("Xvfb"); !available.ok) {
    return available;
  }
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
    return Outcome::failure("pipe failed");
  }
  ProcessOptions options;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  options.command = {"Xvfb",      "-displayfd", std::to_string(kPassedDescriptor),
                     "-nolisten", "tcp",        "-noreset",
                     "-screen",   "0",          screen};
  options.passDescriptor = displayPipe[1];
  const Outcome started = server.start(options);
  ::close(displayPipe[1]);
  if (!started.ok) {
    ::close(displayPipe[0]);
    return started;
  }

  std::string number;
  const Clock::time_point deadline = Clock::now() + kDisplayStartTimeout;
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd watched{displayPipe[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    char buffer[16];
    const ssize_t count = ::read(displayPipe[0], buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    number.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(displayPipe[0]);
  if (number.find('\n') == std::string::npos) {
    server.kill();
    return Outcome::failure("Xvfb did not report a display: " + server.errors().text());
  }
  displayName = ":" + number.substr(0, number.find('\n'));
  screenWidth = width;
  return {};
}

void VirtualDisplay::stop() {
  // SIGTERM lets Xvfb remove its lock file and socket.
  server.terminate(kStopGrace);
}

// ---------------------------------------------------------------- windows

std::optional<WindowId> waitForWindow(const std::string& display, const std::string& namePattern,
                                      Milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  do {
    const ToolResult found =
        runTool({"xdotool", "search", "--onlyvisible", "--name", namePattern}, display);
    if (found.succeeded() && !found.output.empty()) {
      return std::stoul(found.output);
    }
    std::this_thread::sleep_for(kWindowPollInterval);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

std::optional<WindowGeometry> windowGeometry(const std::string& display, WindowId window) {
  const ToolResult shell =
      runTool({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}, display);
  if (!shell.succeeded()) {
    return std::nullopt;
  }
  std::map<std::string, int> values;
  std::stringstream lines(shell.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
  }
  for (const char* key : {"X", "Y", "WIDTH", "HEIGHT"}) {
    if (values.find(key) == values.end()) {
      return std::nullopt;
    }
  }
  return WindowGeometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

bool pressKey(const std::string& display, WindowId window, const std::string& key) {
  return runTool({"xdotool", "windowfocus", "--sync", std::to_string(window), "key", key}, display)
      .succeeded();
}

bool dragMouse(const std::string& display, WindowId window, Point from,
               const std::vector<Point>& path, Milliseconds stepPause) {
  const std::string id = std::to_string(window);
  const std::string pause = std::to_string(stepPause.count() / 1000.0);
  std::vector<std::string> command = {
      "xdotool",   "mousemove", "--window", id, std::to_string(from.x), std::to_string(from.y),
      "mousedown", "1"};
  for (const Point& step : path) {
    command.insert(command.end(), {"sleep", pause, "mousemove", "--window", id,
                                   std::to_string(step.x), std::to_string(step.y)});
  }
  command.insert(command.end(), {"sleep", pause, "mouseup", "1"});
  return runTool(command, display).succeeded();
}

bool saveScreenshot(const std::string& display, WindowId window, const std::string& pngPath) {
  return runTool({"import", "-window", hexWindowId(window), "png:" + pngPath}, display).succeeded();
}

cv::Mat screenshotUntil(const std::string& display, WindowId window, const std::string& pngPath,
                        Milliseconds timeout, const std::function<bool(const cv::Mat&)>& shows) {
  const Clock::time_point deadline = Clock::now() + timeout;
  cv::Mat last;
  do {
    if (saveScreenshot(display, window, pngPath)) {
      cv::Mat image = cv::imread(pngPath, cv::IMREAD_COLOR);
      if (!image.empty()) {
        last = image;
        if (shows(last)) {
          break;
        }
      }
    }
    std::this_thread::sleep_for(timeout / kScreenshotTries);
  } while (Clock::now() < deadline);
  return last;
}

// ---------------------------------------------------------------- servo-cam's window

ProcessOptions programOnDisplay(const std::string& binary, const std::string& display,
                                const std::string& serialDevice) {
  ProcessOptions options;
  options.command = {binary};
  options.display = display;
  options.environment = kProgramEnvironment;
  options.privateDev = true;
  options.serialDevice = serialDevice;
  return options;
}

namespace {

bool isWhite(const cv::Vec3b& pixel) {
  return pixel[0] >= kWhiteFrom && pixel[1] >= kWhiteFrom && pixel[2] >= kWhiteFrom;
}

// The longest white run in row y as [first, last]; {0, -1} when there is none.
std::pair<int, int> longestWhiteRun(const cv::Mat& image, int y) {
  std::pair<int, int> best{0, -1};
  int start = -1;
  for (int x = 0; x <= image.cols; ++x) {
    const bool white = x < image.cols && isWhite(image.at<cv::Vec3b>(y, x));
    if (white && start < 0) {
      start = x;
    } else if (!white && start >= 0) {
      if (x - 1 - start > best.second - best.first) {
        best = {start, x - 1};
      }
      start = -1;
    }
  }
  return best;
}

}  // namespace

std::vector<SliderTrack> findSliderTracks(const cv::Mat& image) {
  std::vector<SliderTrack> tracks;
  int bandStart = -1;
  for (int y = 0; y <= image.rows; ++y) {
    const bool groove = y < image.rows && [&] {
      const auto run = longestWhiteRun(image, y);
      return run.second - run.first + 1 >= kMinGrooveLength;
    }();
    if (groove && bandStart < 0) {
      bandStart = y;
    } else if (!groove && bandStart >= 0) {
      const int rows = y - bandStart;
      if (rows >= kMinGrooveRows && rows <= kMaxGrooveRows) {
        const int middle = (bandStart + y - 1) / 2;
        const auto run = longestWhiteRun(image, middle);
        tracks.push_back({middle, run.first, run.second});
      }
      bandStart = -1;
    }
  }
  return tracks;
}

std::vector<SliderTrack> waitForSliderTracks(const std::string& display, WindowId window,
                                             const std::string& pngPath, Milliseconds timeout) {
  const cv::Mat image = screenshotUntil(display, window, pngPath, timeout, [](const cv::Mat& shot) {
    return findSliderTracks(shot).size() == kSliderCount;
  });
  std::vector<SliderTrack> tracks =
      image.empty() ? std::vector<SliderTrack>{} : findSliderTracks(image);
  if (tracks.size() == kSliderCount) {
    ::unlink(pngPath.c_str());
  }
  return tracks;
}

bool dragSliderToEnd(const std::string& display, WindowId window, const SliderTrack& track,
                     SliderEnd end) {
  const bool toRight = end == SliderEnd::Right;
  const Point from{(toRight ? track.firstWhite : track.lastWhite) - kIntoHandle, track.y};
  const int targetX =
      toRight ? track.lastWhite + kPastGrooveEnd : track.firstWhite - kPastGrooveEnd;
  return dragHandleTo(display, window, from, targetX);
}

bool dragHandleToEnd(const std::string& display, WindowId window, Point handle,
                     const WindowGeometry& geometry, SliderEnd end) {
  const int targetX = end == SliderEnd::Right ? geometry.width + kPastWindowEdge : 0;
  return dragHandleTo(display, window, handle, targetX);
}

bool dragHandleTo(const std::string& display, WindowId window, Point handle, int targetX) {
  std::vector<Point> path;
  for (int step = 1; step <= kDragSteps; ++step) {
    path.push_back({handle.x + (targetX - handle.x) * step / kDragSteps, handle.y});
  }
  return dragMouse(display, window, handle, path);
}

Outcome parseFrames(const std::vector<TimedChunk>& chunks, std::vector<ReceivedFrame>& frames) {
  std::vector<std::pair<Clock::time_point, unsigned char>> bytes;
  for (const TimedChunk& chunk : chunks) {
    if (chunk.bytes.size() % kFrameBytes != 0) {
      return Outcome::failure("a read of " + std::to_string(chunk.bytes.size()) +
                              " bytes is not whole frames");
    }
    for (char byte : chunk.bytes) {
      bytes.emplace_back(chunk.at, static_cast<unsigned char>(byte));
    }
  }
  for (std::size_t i = 0; i < bytes.size(); i += kFrameBytes) {
    const unsigned char command = bytes[i].second;
    const unsigned char low = bytes[i + 1].second;
    const unsigned char high = bytes[i + 2].second;
    if ((command != kCommandA && command != kCommandF) || low > kSevenBits || high > kSevenBits) {
      std::ostringstream why;
      why << "malformed frame at byte " << i << ": " << std::hex << int(command) << " " << int(low)
          << " " << int(high);
      return Outcome::failure(why.str());
    }
    frames.push_back({bytes[i].first, command, low | (high << 7)});
  }
  return {};
}

Outcome checkDragFrames(const std::vector<ReceivedFrame>& dragFrames, unsigned char command,
                        SliderEnd end) {
  if (dragFrames.empty()) {
    return Outcome::failure("the drag sent nothing");
  }
  for (const ReceivedFrame& frame : dragFrames) {
    if (frame.command != command) {
      return Outcome::failure("a frame for the other slider");
    }
  }
  const bool rising = end == SliderEnd::Right;
  const bool withTheDrag = std::is_sorted(dragFrames.begin(), dragFrames.end(),
                                          [rising](const ReceivedFrame& a, const ReceivedFrame& b) {
                                            return rising ? a.value < b.value : a.value > b.value;
                                          });
  if (!withTheDrag) {
    return Outcome::failure("values went against the drag");
  }
  const int endValue = rising ? kSliderMax : 0;
  if (dragFrames.back().value != endValue) {
    return Outcome::failure("the last value is " + std::to_string(dragFrames.back().value) +
                            ", not " + std::to_string(endValue));
  }
  return {};
}

Outcome awaitDragFrames(const TimedReader& far, const SliderDrag& drag, std::size_t framesBefore,
                        std::vector<ReceivedFrame>& frames) {
  // Frames still come for a while after the button is released.
  far.waitForQuiet(kQuietAfterDrag, kDragTimeout);
  frames.clear();
  if (Outcome parsed = parseFrames(far.chunks(), frames); !parsed.ok) {
    return parsed;
  }
  const std::size_t firstNew = std::min(framesBefore, frames.size());
  const std::vector<ReceivedFrame> dragFrames(
      frames.begin() + static_cast<std::ptrdiff_t>(firstNew), frames.end());
  return checkDragFrames(dragFrames, drag.command, drag.end);
}

Outcome checkFramePacing(const std::vector<ReceivedFrame>& frames, Milliseconds gap) {
  for (std::size_t i = 1; i < frames.size(); ++i) {
    const auto apart = std::chrono::duration_cast<Milliseconds>(frames[i].at - frames[i - 1].at);
    if (apart < gap) {
      return Outcome::failure("frames " + std::to_string(i - 1) + " and " + std::to_string(i) +
                              " came " + std::to_string(apart.count()) + " ms apart");
    }
  }
  return {};
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace harness
