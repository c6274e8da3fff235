#pragma once

// The program's start-up and shut-down, which main runs: what the process is set up with
// before any thread starts, then the camera, the window, the serial link, the sliders and the
// loop.

// Keeps freed frame-sized buffers in the heap for the next pass, where the C
// library would otherwise hand them back to the system and fault them in
// afresh every pass.
void keepFrameBuffersInHeap();

// Has every thread allocate from one heap, before any thread but the first starts.
void shareOneHeap();

// The whole program: camera, window, serial link, sliders, loop, shut-down.
// Returns the exit status.
int runServoCam();
