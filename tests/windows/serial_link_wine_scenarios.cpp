// The Windows serial link through the real Win32 calls. Each test expects the
// far end of COM19 that wine_driver_test arranged before starting it under
// Wine (a pseudo-terminal, /dev/null, or no device at all) and skips on any
// other, so the program does no harm when started by hand.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console_output.h"
#include "deadline.h"
#include "line_settings_windows.h"
#include "port_name.h"
#include "serial_link.h"
#include "wine_scenarios.h"

using namespace wine_scenarios;

namespace {

// Unbuffered, so that a scenario killed after its time-out still shows how far
// it got: a Windows program's stdout on a pipe is otherwise flushed only at exit.
[[maybe_unused]] const bool stdoutUnbuffered = std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;

using support::Clock;

using support::kSettlePause;
// How long the far end may take to go away once it has the first frame.
constexpr support::Milliseconds kHangUpWait(15000);
constexpr support::Milliseconds kRetryPause(20);
// A frame's write time-out, 300 ms plus 2 ms a byte, stated here; what Wine's timers may take
// off it, and what a loaded machine may add.
constexpr support::Milliseconds kFrameWriteBound(306);
constexpr support::Milliseconds kTimerSlack(20);
constexpr support::Milliseconds kBoundMargin(2500);

HANDLE win32Handle(SerialHandle handle) { return reinterpret_cast<HANDLE>(handle); }

bool isLiveHandle(HANDLE handle) {
  DWORD flags = 0;
  return ::GetHandleInformation(handle, &flags) != FALSE;
}

// Handles are handed out from the lowest free slot, so the value a handle made
// now gets is the one the next handle made will get.
HANDLE nextHandleValue() {
  const HANDLE probe = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::CloseHandle(probe);
  return probe;
}

struct ConnectResult {
  bool connected = false;
  std::string printed;
  Clock::duration took{};
};

ConnectResult connectCapturing(SerialLink& link, int baudRate) {
  ConnectResult result;
  testing::internal::CaptureStdout();
  const auto start = Clock::now();
  result.connected = link.connect(kPortNumber, baudRate);
  result.took = Clock::now() - start;
  drainConsole();
  result.printed = testing::internal::GetCapturedStdout();
  return result;
}

bool farEndIs(const std::string& kind) {
  const char* actual = std::getenv(kFarEndVariable);
  return actual != nullptr && kind == actual;
}

class LivePort : public testing::Test {
 protected:
  void SetUp() override {
    if (!farEndIs(kFarEndPty)) {
      GTEST_SKIP() << "started by wine_driver_test once COM19 leads to a pseudo-terminal";
    }
  }

  // Connected, having printed nothing, after the settle pause.
  void connectLink(SerialLink& target) {
    const ConnectResult result = connectCapturing(target, kBaudRate);
    ASSERT_TRUE(result.connected) << "printed: " << result.printed;
    EXPECT_EQ(result.printed, "");
    EXPECT_GE(result.took, kSettlePause);
  }

  SerialLink link;
};

TEST_F(LivePort, ConnectsAt9600AndSendsFramesWhole) {
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  EXPECT_TRUE(link.isConnected());
  EXPECT_TRUE(isLiveHandle(win32Handle(link.deviceHandle())));

  // The driver reads these back at the far end, along with the line settings.
  constexpr int kFirstPart = 2 * kFrameLength;
  EXPECT_TRUE(link.writeBytes(kFrames.data(), kFirstPart));
  EXPECT_EQ(link.lastBytesWritten(), static_cast<std::uint32_t>(kFirstPart));
  EXPECT_EQ(link.send(kFrames.data() + kFirstPart, kFrameLength), kFrameLength);
  // The driver keeps the far end open until this ends: a live port is not gone.
  EXPECT_FALSE(link.checkDeviceGone());
  EXPECT_FALSE(link.deviceGone());
}

TEST_F(LivePort, WriteFailsOnceTheFarEndHasGoneAndIsTriedAgain) {
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  // The driver closes the far end once this frame has arrived.
  ASSERT_TRUE(link.writeBytes(kFrames.data(), kFrameLength));

  testing::internal::CaptureStdout();
  const bool failed = support::waitUntil(
      [this] { return !link.writeBytes(kFrames.data(), kFrameLength); }, kHangUpWait, kRetryPause);
  drainConsole();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(failed) << "writes still succeeded after the far end had gone";
  EXPECT_TRUE(link.deviceGone()) << "a write to a vanished device did not tell it gone";
  EXPECT_EQ(link.lastBytesWritten(), 0u);
  EXPECT_TRUE(link.isConnected());

  // A write that reached WriteFile leaves its failure behind in the last error.
  ::SetLastError(ERROR_SUCCESS);
  const bool wrote = link.writeBytes(kFrames.data(), kFrameLength);
  const DWORD lastError = ::GetLastError();
  EXPECT_FALSE(wrote);
  EXPECT_NE(lastError, static_cast<DWORD>(ERROR_SUCCESS)) << "the next write was not attempted";
}

// The driver closes the far end once the frame has arrived: a look finds the device gone
// without a write, and a write after it keeps it so.
TEST_F(LivePort, AFarEndThatGoesIsSeenGoneWithoutAWrite) {
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  ASSERT_TRUE(link.writeBytes(kFrames.data(), kFrameLength));
  const bool seen =
      support::waitUntil([this] { return link.checkDeviceGone(); }, kHangUpWait, kRetryPause);
  ASSERT_TRUE(seen) << "the far end went and the link did not notice";
  EXPECT_FALSE(link.writeBytes(kFrames.data(), kFrameLength));
  EXPECT_TRUE(link.deviceGone());
}

// The record the link gives SetCommState, made from one that has on all that the link turns
// off: what would stop the line (XON/XOFF) or fail its writes after a line error
// (fAbortOnError) is off, the framing the line's, and the handshake lines as they were. Wine
// itself keeps no fAbortOnError to read back, so the record is looked at before it is applied.
TEST(LineSettings, TurnOffWhatWouldStopOrAbortTheLineAndKeepTheRest) {
  DCB settings{};
  settings.DCBlength = sizeof settings;
  settings.BaudRate = CBR_115200;
  settings.ByteSize = 7;
  settings.Parity = EVENPARITY;
  settings.StopBits = TWOSTOPBITS;
  settings.fAbortOnError = TRUE;
  settings.fOutX = TRUE;
  settings.fInX = TRUE;
  settings.fOutxCtsFlow = TRUE;
  settings.fRtsControl = RTS_CONTROL_HANDSHAKE;
  settings.fDtrControl = DTR_CONTROL_ENABLE;
  ASSERT_TRUE(makeLineSettings(settings, kBaudRate));
  EXPECT_FALSE(settings.fAbortOnError) << "a line error would pass for a lost device";
  EXPECT_FALSE(settings.fOutX);
  EXPECT_FALSE(settings.fInX);
  EXPECT_EQ(settings.BaudRate, static_cast<DWORD>(kBaudRate));
  EXPECT_EQ(settings.ByteSize, 8);
  EXPECT_EQ(settings.Parity, NOPARITY);
  EXPECT_EQ(settings.StopBits, ONESTOPBIT);
  EXPECT_TRUE(settings.fOutxCtsFlow);
  EXPECT_EQ(settings.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
  EXPECT_EQ(settings.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));

  const DCB before = settings;
  EXPECT_FALSE(makeLineSettings(settings, 0));
  EXPECT_EQ(std::memcmp(&before, &settings, sizeof settings), 0);
}

// With fAbortOnError set, one framing or overrun error fails every later write with
// ERROR_OPERATION_ABORTED until the error is cleared, and the link would take that for a device
// that has gone, closing and reopening the port (which resets a board). The port is left with
// it set by a handle of its own first; the link's settings, read back, have it off (where the
// driver keeps the flag at all: Wine's does not).
TEST_F(LivePort, ALineErrorAbortsNoWrite) {
  const std::string path = windowsPortPath(kPortNumber);
  const HANDLE earlier = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(earlier, INVALID_HANDLE_VALUE);
  DCB left{};
  left.DCBlength = sizeof left;
  ASSERT_TRUE(::GetCommState(earlier, &left));
  left.fAbortOnError = TRUE;
  EXPECT_TRUE(::SetCommState(earlier, &left));
  ::CloseHandle(earlier);

  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  DCB settings{};
  settings.DCBlength = sizeof settings;
  ASSERT_TRUE(::GetCommState(win32Handle(link.deviceHandle()), &settings));
  EXPECT_FALSE(settings.fAbortOnError) << "a line error would pass for a lost device";
  EXPECT_EQ(settings.BaudRate, static_cast<DWORD>(kBaudRate));
  EXPECT_EQ(settings.ByteSize, 8);
  EXPECT_EQ(settings.Parity, NOPARITY);
  EXPECT_EQ(settings.StopBits, ONESTOPBIT);
}

// The driver stopped the line with an XOFF while the terminal had XON/XOFF on, before the open,
// and answers the first frame with another.
TEST_F(LivePort, AnXoffFromTheFarEndStopsNothing) {
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  DCB settings{};
  settings.DCBlength = sizeof settings;
  ASSERT_TRUE(::GetCommState(win32Handle(link.deviceHandle()), &settings));
  EXPECT_FALSE(settings.fOutX) << "the device's XOFF can stop the line";
  EXPECT_FALSE(settings.fInX);

  EXPECT_TRUE(link.writeBytes(kFrames.data(), kFrameLength)) << "the XOFF before the open held";
  // The second XOFF arrives as a byte like any other.
  const bool arrived = support::waitUntil(
      [this] {
        DWORD errors = 0;
        COMSTAT status{};
        return ::ClearCommError(win32Handle(link.deviceHandle()), &errors, &status) &&
               status.cbInQue > 0;
      },
      kHangUpWait, kRetryPause);
  ASSERT_TRUE(arrived) << "the far end's second XOFF never came in";
  EXPECT_EQ(link.send(kFrames.data() + kFrameLength, kFrameLength), kFrameLength)
      << "the XOFF held the line";
}

// The driver filled the line's buffer towards a far end that never reads.
TEST_F(LivePort, AWriteToAFarEndThatNeverReadsFailsWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  COMMTIMEOUTS timeouts{};
  ASSERT_TRUE(::GetCommTimeouts(win32Handle(link.deviceHandle()), &timeouts));
  EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 300u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 2u) << "10 bits at 9600 baud, rounded up";

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const bool wrote = link.writeBytes(kFrames.data(), kFrameLength);
    const auto took = Clock::now() - start;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(wrote);
    EXPECT_GE(took, kFrameWriteBound - kTimerSlack) << "gave up before the time-out";
    EXPECT_LT(took, kFrameWriteBound + kBoundMargin) << "held past the time-out";
    std::printf("write on a held line failed after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(link.lastBytesWritten(), static_cast<std::uint32_t>(kFrameLength));
  }
}

TEST_F(LivePort, ClosesEachHandleOnlyOnce) {
  HANDLE recycled = nullptr;
  {
    SerialLink local;
    ASSERT_NO_FATAL_FAILURE(connectLink(local));
    const HANDLE device = win32Handle(local.deviceHandle());
    local.disconnect();
    EXPECT_EQ(local.deviceHandle(), kNoSerialHandle);
    EXPECT_FALSE(isLiveHandle(device)) << "disconnect left the port open";

    // An unrelated handle now holds the freed value: closing the port again
    // would close it.
    recycled = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(recycled, device) << "the freed handle value was not reused, so a second close "
                                   "could not be seen";
    local.disconnect();
    EXPECT_TRUE(isLiveHandle(recycled)) << "a second disconnect closed the handle again";
  }
  EXPECT_TRUE(isLiveHandle(recycled)) << "the destructor closed the handle again";
  ::CloseHandle(recycled);
}

TEST_F(LivePort, ReconnectingClosesTheOldHandleFirst) {
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  const SerialHandle first = link.deviceHandle();
  ASSERT_NO_FATAL_FAILURE(connectLink(link));
  // Closed first, the old handle's value is free for the new one; opened
  // first, the port would be refused on Windows, where sharing is enforced.
  EXPECT_EQ(link.deviceHandle(), first) << "the old handle was still open when the port was "
                                           "opened again";
  EXPECT_TRUE(isLiveHandle(win32Handle(link.deviceHandle())));
}

TEST_F(LivePort, RefusesAPortHeldElsewhere) {
  const std::string& path = support::kWindowsPortPath;
  auto openExclusive = [&path] {
    return ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  const HANDLE holder = openExclusive();
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const HANDLE second = openExclusive();
  if (second != INVALID_HANDLE_VALUE) {
    ::CloseHandle(second);
    ::CloseHandle(holder);
    GTEST_SKIP() << "this system (Wine) does not enforce exclusive sharing on serial devices";
  }

  const ConnectResult result = connectCapturing(link, kBaudRate);
  ::CloseHandle(holder);
  EXPECT_FALSE(result.connected);
  EXPECT_EQ(result.printed, "ERROR!!!");
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
}

struct RefusalCase {
  const char* name;
  const char* farEnd;
  int baudRate;
  std::string printed;
};

const RefusalCase kRefusals[] = {
    {"MissingPort", kFarEndAbsent, kBaudRate,
     "ERROR: Handle was not attached. Reason: " + support::kWindowsPortPath + " not available.\n"},
    {"NotATerminal", kFarEndNull, kBaudRate, "failed to get current serial parameters!"},
    {"ZeroRate", kFarEndPty, 0, "ALERT: Could not set Serial Port parameters"},
    {"NegativeRate", kFarEndPty, -kBaudRate, "ALERT: Could not set Serial Port parameters"},
};

class RefusedConnect : public testing::TestWithParam<RefusalCase> {
 protected:
  void SetUp() override {
    if (!farEndIs(GetParam().farEnd)) {
      GTEST_SKIP() << "started by wine_driver_test once COM19 leads to: " << GetParam().farEnd;
    }
  }
};

TEST_P(RefusedConnect, PrintsOneReasonAndLeavesNothingOpen) {
  SerialLink link;
  const HANDLE deviceWouldGet = nextHandleValue();
  const ConnectResult result = connectCapturing(link, GetParam().baudRate);
  EXPECT_FALSE(result.connected);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(result.printed, GetParam().printed);
  EXPECT_EQ(link.deviceHandle(), kNoSerialHandle);
  EXPECT_FALSE(isLiveHandle(deviceWouldGet)) << "the device stayed open";
  EXPECT_LT(result.took, kSettlePause) << "paused although the port was refused";
}

INSTANTIATE_TEST_SUITE_P(Wine, RefusedConnect, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<RefusalCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
