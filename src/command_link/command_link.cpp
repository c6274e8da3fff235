#include "serial_link.h"

SerialLink commandLink;
