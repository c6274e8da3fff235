#pragma once

#include <string>

// The device path of serial port number portNumber on this platform.
std::string portDevicePath(int portNumber);

// Windows form: COM19 is "\\.\COM19".
std::string windowsPortPath(int portNumber);

// POSIX form: COM1 is ttyS0, as serial tools and Windows-compatibility layers
// on Linux count, so COM19 is "/dev/ttyS18".
std::string posixPortPath(int portNumber);
