#include "capture_loop.h"

int main() { return runServoCam(); }
