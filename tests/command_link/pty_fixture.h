#pragma once

// Only for tests/windows, which still builds this file by its path: the link tests' fixture now
// lives in the support library (tests/support). Goes once tests/windows links test_support.
#include "../support/pty_pair.h"

using support::Bytes;
using support::Clock;
using PseudoTerminal = support::PtyPair;
