#include "command_link.h"

#include <optional>

#include "link_keeper.h"
#include "port_name.h"
#include "slider_commands.h"

// Made before main runs; its destructor closes the port at process exit if it
// is still connected.
SerialLink commandLink;

namespace {

std::optional<LinkKeeper> keeper;

}  // namespace

void keepCommandLink(int portNumber, int baudRate) {
  keeper.emplace(commandLink, portNumber, portDevicePath(portNumber), baudRate);
}

void keepCommandLinkAlive() {
  if (keeper && keeper->keepAlive(LinkKeeper::Clock::now()) == LinkChange::Back) {
    // The board reset when its port opened and knows no position: the
    // servos that someone moved go where their sliders show.
    sendMovedSliderPositions();
  }
}

bool commandLinkUp() { return !keeper || keeper->isUp(); }
