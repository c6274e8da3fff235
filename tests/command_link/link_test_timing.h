#pragma once

#include "deadline.h"
#include "wire_format.h"

// The rate the link tests connect at, and how long they wait at the master: for bytes that are
// due, and for silence once nothing more should come.
inline constexpr int kBaudRate = kLineBaudRate;
// The settle pause of the links made by tests that are not about the pause: a pty resets
// nothing when opened.
inline constexpr int kShortSettleMilliseconds = 10;
inline constexpr support::Milliseconds kArrival{1000};
inline constexpr support::Milliseconds kQuiet{50};
