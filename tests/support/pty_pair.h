// A pseudo-terminal pair: the slave plays the serial port, the master the device on it. A
// pseudo-terminal is a real terminal (termios, exclusive open and hang-up behave as on a serial
// port), so nothing here mocks the operating system.
//
// The master is read either directly (readAtMaster, drainMaster) or, after startReading, on a
// thread with timestamps (far()); not both.
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "timed_reader.h"

namespace support {

using Bytes = std::vector<unsigned char>;

class PtyPair {
 public:
  // Opens the pair; isOpen() tells whether that worked.
  PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();

  bool isOpen() const { return master_ >= 0 && slave_ >= 0; }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slavePath() const { return slavePath_; }

  termios slaveSettings() const;
  bool setSlaveSettings(const termios& settings);

  // Hangs up the slave, as a device that was unplugged.
  void closeMaster();
  // Drops this side's own slave descriptor, so that the master sees a hang-up once every other
  // opener has closed it too.
  void closeSlave();

  // What arrives at the master: up to count bytes, waiting at most timeout for each part.
  Bytes readAtMaster(std::size_t count, Milliseconds timeout);
  // Everything that arrives at the master before it stays quiet for quiet.
  Bytes drainMaster(Milliseconds quiet);

  // Starts reading the master on a thread; far() then holds what the slave side sent.
  void startReading();
  const TimedReader& far() const { return *masterReader; }
  // Writes bytes at the master, as a device that talks back.
  bool sendFromFarEnd(const std::string& bytes);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::optional<TimedReader> masterReader;
};

}  // namespace support
