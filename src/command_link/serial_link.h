#pragma once

#include <cstdint>

// The open device: a file descriptor on POSIX, a HANDLE on Windows. Both
// platforms use -1 for "no device" (INVALID_HANDLE_VALUE is (HANDLE)-1), so a
// closed link never holds a value that names a real device, such as stdin.
using SerialHandle = std::intptr_t;
inline constexpr SerialHandle kNoSerialHandle = -1;

// How long a connect waits once the port is open, so that a device which
// resets when the port opens (most Arduino-style boards do) is ready.
inline constexpr int kSettleMilliseconds = 2000;

// What the device reported after a failed write: the bytes waiting in its
// receive and transmit queues (TIOCINQ and TIOCOUTQ on POSIX, the COMSTAT
// counts on Windows). Kept for whoever inspects the link; the program itself
// does not read it.
struct SerialStatus {
  std::uint32_t bytesInQueue = 0;
  std::uint32_t bytesOutQueue = 0;
};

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
  // Lets go of any device held, then opens the one at path, exclusively, at
  // baudRate, 8N1, with every byte passed unaltered. POSIX: flock plus
  // TIOCEXCL, and the line raw both ways (no echo, editing, translation or
  // software flow control); hardware flow control and modem control stay as
  // read. Windows: CreateFileA without sharing, and the DCB's speed and
  // framing; the rest of the DCB stays as read. On failure prints one reason
  // on stdout and stays disconnected, holding nothing; on success pauses for
  // the settle time given at construction. On POSIX a
  // stop signal (SIGINT, SIGTERM, SIGHUP) that would end the process clears
  // TIOCEXCL on the way out.
  void connectPath(const char* path, int baudRate);
  // Writes the whole block, retrying short and interrupted writes; returns
  // once the bytes are handed to the driver (there is no drain on POSIX).
  // True on success. On failure records the error (errno on POSIX, the
  // ClearCommError flags on Windows) and the status; prints nothing.
  bool writeBytes(const unsigned char* data, int length);
  // writeBytes, returning how many bytes were handed over.
  int send(const unsigned char* data, int length);
  // Closes the port; harmless on a link that holds none, and never closes a
  // device twice.
  void disconnect();

  bool isConnected() const { return connected; }
  SerialHandle deviceHandle() const { return handle; }
  std::uint32_t lastBytesWritten() const { return bytesWritten; }
  std::uint32_t lastErrors() const { return commErrors; }
  SerialStatus lastStatus() const { return commStatus; }

 private:
  void closeHandle();

  SerialHandle handle = kNoSerialHandle;
  bool connected = false;
  SerialStatus commStatus{};
  std::uint32_t commErrors = 0;
  std::uint32_t bytesWritten = 0;
  int settleMilliseconds;
};

// Suspends the calling thread for the given time.
void pauseMilliseconds(int milliseconds);
