#pragma once

#include "serial_link.h"

// The program's one link to the device: the program connects and disconnects
// it, the sliders send through it. Closed at process exit if still connected.
extern SerialLink commandLink;

// From now on commandLink, connected to port portNumber at baudRate, is kept:
// when its device goes it is opened again until the device is back, and then
// the positions of the sliders moved since start are sent again.
void keepCommandLink(int portNumber, int baudRate);
// One look a loop pass (see LinkKeeper::keepAlive); never waits. Does nothing
// for a link that is not kept.
void keepCommandLinkAlive();
// False while a kept link's device is away or settling after its return:
// moves made then are not sent, nor kept for later.
bool commandLinkUp();
