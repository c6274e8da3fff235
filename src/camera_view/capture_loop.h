#pragma once

#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

inline constexpr const char* kWindowName = "capture";
// The picture's size with the sliders under it. Without GUI_NORMAL, Qt (the
// distributions' OpenCV back end) adds a toolbar and a status bar that widen
// the window past a laptop screen; Win32 and GTK ignore the extra flag.
inline constexpr int kWindowFlags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;

// True for a key code from cv::waitKey that ends the program: Escape in its
// low eight bits.
bool isEndKey(int keyCode);

// Shows frames from capture, each turned a quarter turn anticlockwise, in the
// window until the end key. A pass without a frame still waits for keys.
void runCaptureLoop(cv::VideoCapture& capture);

// Keeps freed frame-sized buffers in the heap for the next pass, where the C
// library would otherwise hand them back to the system and fault them in
// afresh every pass.
void keepFrameBuffersInHeap();

// The whole program: camera, window, serial link, sliders, loop, shut-down.
// Returns the exit status.
int runServoCam();
