// Only for tests/windows, which compiles this file by its path instead of linking test_support:
// the support library's sources that the pseudo-terminal pair needs. Goes with pty_fixture.h.
#include "../support/descriptors.cpp"
#include "../support/pty_pair.cpp"
#include "../support/timed_reader.cpp"
