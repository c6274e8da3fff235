#pragma once

#include <cstdint>
#include <string>

// The open device: a file descriptor on POSIX, a HANDLE on Windows. Both
// platforms use -1 for "no device" (INVALID_HANDLE_VALUE is (HANDLE)-1), so a
// closed link never holds a value that names a real device, such as stdin.
using SerialHandle = std::intptr_t;
inline constexpr SerialHandle kNoSerialHandle = -1;

// How long a connect waits once the port is open, so that a device which
// resets when the port opens (most Arduino-style boards do) is ready.
inline constexpr int kSettleMilliseconds = 2000;
// A write gives up when its block has not been taken after this long plus
// the block's own time on the line: short for a user, long against a frame's
// 3.1 ms at 9600 baud.
inline constexpr int kWriteTimeoutMilliseconds = 300;

// What the device reported after a failed write: the bytes waiting in its
// receive and transmit queues (TIOCINQ and TIOCOUTQ on POSIX, the COMSTAT
// counts on Windows). Kept for whoever inspects the link; the program itself
// does not read it.
struct SerialStatus {
  std::uint32_t bytesInQueue = 0;
  std::uint32_t bytesOutQueue = 0;
};

// Why an open of a port failed; None when it did not.
enum class OpenFailure { None, DeviceMissing, OpenRefused, SettingsUnreadable, SettingsRejected };

// One connection to a serial port, used from one thread. Not copyable: it
// owns the device.
class SerialLink {
 public:
  // settleMilliseconds: the pause after a successful connect. The program's
  // link keeps kSettleMilliseconds; a test that is not about the pause may
  // pass less.
  explicit SerialLink(int pauseAfterConnect = kSettleMilliseconds)
      : settleMilliseconds(pauseAfterConnect) {}
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  // Closes the port if it is still connected.
  ~SerialLink();

  // Opens port portNumber (/dev/ttyS<portNumber - 1> on POSIX, \\.\COM<n> on
  // Windows) as connectPath does; true when connected.
  bool connect(int portNumber, int baudRate);
  // Lets go of any device held, then opens the one at path exclusively, raw 8N1 at baudRate
  // (the line_settings file of each platform says what is set and what stays as read). On
  // failure prints one reason on stdout and holds nothing; on success pauses for the settle
  // time. A fatal signal lets go of the port only once releasePortsOnFatalSignals has run.
  void connectPath(const char* path, int baudRate);
  // connectPath without its messages and without the settle pause, for a
  // caller that lets the device settle while it goes on with its own work.
  // A terminal already exclusive (TIOCEXCL) counts as held, as a lock does,
  // whoever opens it. The system's error of a failure: lastOpenError.
  OpenFailure openQuietly(const char* path, int baudRate);
  // Writes the whole block, retrying short and interrupted writes, for at
  // most 300 ms plus the block's own time on the line (for a frame at 9600
  // baud 303 ms on POSIX, 306 ms on Windows, whose time-outs count whole
  // milliseconds a byte); returns once the bytes are handed to the driver
  // (there is no drain). True on success. On failure, a time-out included, records the
  // error (errno, ETIMEDOUT for the time-out, on POSIX; the ClearCommError
  // flags on Windows) and the status, drops the part of the block that was
  // queued but has not left, so that no half frame goes out later, and prints
  // nothing. A failure that shows the device gone marks it so (deviceGone).
  bool writeBytes(const unsigned char* data, int length);
  // writeBytes, returning how many bytes were handed over.
  int send(const unsigned char* data, int length);
  // Closes the port; harmless on a link that holds none, and never closes a
  // device twice. On POSIX what the device has not taken 300 ms later is
  // dropped first, so that the close does not wait for a held line.
  void disconnect();

  // Looks, without waiting, whether the device has gone while connected: a
  // hang-up on POSIX (a USB port unplugged, a pty master closed), a port
  // that no longer answers on Windows. True when it is gone.
  bool checkDeviceGone();
  // True once a write failed or checkDeviceGone found that the device went
  // away (EIO, ENXIO, ENODEV on POSIX; the errors of a vanished port on
  // Windows), until the next connect. A device that merely stops reading is
  // not gone.
  bool deviceGone() const { return gone; }

  bool isConnected() const { return connected; }
  SerialHandle deviceHandle() const { return handle; }
  std::uint32_t lastBytesWritten() const { return bytesWritten; }
  std::uint32_t lastErrors() const { return commErrors; }
  // The system's error (errno, GetLastError) of the last open that failed,
  // EBUSY on POSIX for a port that another program holds; 0 after a success.
  int lastOpenError() const { return openError; }
  SerialStatus lastStatus() const { return commStatus; }

 private:
  void closeHandle();
  // Lets go of the device and notes the error: the result of a failed open.
  OpenFailure failOpen(OpenFailure failure, int systemError);

  SerialHandle handle = kNoSerialHandle;
  bool connected = false;
  bool gone = false;
  SerialStatus commStatus{};
  std::uint32_t commErrors = 0;
  std::uint32_t bytesWritten = 0;
  int openError = 0;
  int settleMilliseconds;
};

// Why an open of path failed, in one line without its tag or line feed: the
// step, the path, the system's reason and, where there is one, what the user
// can do (join the port's group, close the program that holds it).
std::string openFailureText(const char* path, OpenFailure failure, int systemError);
// The system's own words for an error: strerror, FormatMessage.
std::string systemErrorText(int systemError);
// What a user can do about an open that failed with this error; empty when
// nothing is known.
std::string permissionHint(int systemError);

// Makes every signal that would end the process (any catchable one whose
// default action ends it, and which the process does not ignore or handle by
// the time of this call) first drop the part of a block that a link's write
// has queued but not finished, so that no half frame leaves later, then clear
// TIOCEXCL on every terminal a link holds, then end the process by that signal
// as before. Called once by each program's main, after it has taken over the
// signals it handles itself. Nothing on Windows, where the port goes with the
// process.
void releasePortsOnFatalSignals();

// Suspends the calling thread for the given time.
void pauseMilliseconds(int milliseconds);
