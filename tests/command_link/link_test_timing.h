#pragma once

#include "deadline.h"

// The rate the link tests connect at, and how long they wait at the master: for bytes that are
// due, and for silence once nothing more should come.
inline constexpr int kBaudRate = 9600;
inline constexpr support::Milliseconds kArrival{1000};
inline constexpr support::Milliseconds kQuiet{50};
