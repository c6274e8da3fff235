#pragma once

#include <cstdint>

// The open device: a file descriptor on POSIX, a HANDLE on Windows. Both
// platforms use -1 for "no device" (INVALID_HANDLE_VALUE is (HANDLE)-1), so a
// closed link never holds a value that names a real device, such as stdin.
using SerialHandle = std::intptr_t;
inline constexpr SerialHandle kNoSerialHandle = -1;

// What the device reported after a failed write.
struct SerialStatus {
  std::uint32_t bytesInQueue = 0;
  std::uint32_t bytesOutQueue = 0;
};

// One connection to a serial port, used from one thread.
class SerialLink {
 public:
  SerialLink() = default;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;
  // Closes the port if it is still connected.
  ~SerialLink();

  // Opens the port with this number at baudRate, 8N1; true when connected.
  bool connect(int portNumber, int baudRate);
  // Opens the device at path, exclusively, at baudRate, 8N1, with every byte
  // passed unaltered both ways (no echo, editing, translation or software
  // flow control); on failure prints one reason and stays disconnected. On
  // success pauses 2 s so the device can finish its reset. On POSIX a stop
  // signal (SIGINT, SIGTERM, SIGHUP) that would end the process lets go of
  // the terminal's exclusive flag first.
  void connectPath(const char* path, int baudRate);
  // Writes the whole block, blocking until it has left; true on success.
  bool writeBytes(const unsigned char* data, int length);
  // Writes the block and returns how many bytes left.
  int send(const unsigned char* data, int length);
  // Closes the port; harmless on a link that holds none.
  void disconnect();

  bool isConnected() const { return connected; }
  SerialHandle deviceHandle() const { return handle; }
  std::uint32_t lastBytesWritten() const { return bytesWritten; }
  std::uint32_t lastErrors() const { return commErrors; }
  SerialStatus lastStatus() const { return commStatus; }

  // For listening on the connected line: the receiver on, modem lines
  // ignored, reads that block until a byte is there; drops what arrived
  // before. True when the line took it.
  bool makeInputRaw();
  // Reads what has arrived, at most capacity bytes, blocking until there is
  // one. Returns the count; 0 when the line has closed (end of file, or EIO
  // after a hang-up); -1 on another error, errno telling which (EINTR when a
  // signal came).
  int readBytes(unsigned char* buffer, int capacity);

 private:
  void closeHandle();

  SerialHandle handle = kNoSerialHandle;
  bool connected = false;
  SerialStatus commStatus{};
  std::uint32_t commErrors = 0;
  std::uint32_t bytesWritten = 0;
};

// Suspends the calling thread for the given time.
void pauseMilliseconds(int milliseconds);

// The program's link to the device; closed again at process exit if still
// connected.
extern SerialLink commandLink;
