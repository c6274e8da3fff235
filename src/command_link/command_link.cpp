#include "command_link.h"

// Made before main runs; its destructor closes the port at process exit if it
// is still connected.
SerialLink commandLink;
