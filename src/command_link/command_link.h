#pragma once

#include "serial_link.h"

// The program's one link to the device: the program connects and disconnects
// it, the sliders send through it. Closed at process exit if still connected.
extern SerialLink commandLink;
