#pragma once

#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

#include "camera_feed.h"
#include "end_request.h"
#include "window_name.h"

// The picture's size with the sliders under it. Without GUI_NORMAL, Qt (the
// distributions' OpenCV back end) adds a toolbar and a status bar that widen
// the window past a laptop screen; Win32 and GTK ignore the extra flag.
inline constexpr int kWindowFlags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;

// Opens camera 0 into capture through OpenCV's own choice of back end and asks
// it for 640x480 frames, quietly; true when the camera is open. Not on Linux,
// where the feed opens camera 0 itself (false).
bool openCamera(cv::VideoCapture& capture);

// Opens camera 0 again, through backend only, and asks it for 640x480 frames.
bool reopenCamera(cv::VideoCapture& capture, int backend);

// The picture shown while the camera delivers none: black, of the size asked
// of the camera, with a line of text saying so.
cv::Mat noPictureImage();

// Makes the window, showing a black picture of the size asked of the camera
// until the loop's first pass, so that the sliders made later span it.
void openCaptureWindow();

// Shows frames from capture, each turned a quarter turn anticlockwise, in the
// window (made before the call) until the end key or the window's close (see
// endRequested): each frame as soon as the camera has it, and only the newest.
// Window events are handled after every frame and at least every 33 ms.
// Without frames it shows noPictureImage, reports the loss once and reopens the
// camera with reopen until frames come again. Keys and sliders work throughout,
// however slow the camera.
void runCaptureLoop(cv::VideoCapture& capture, const CameraOpener& reopen = reopenCamera);

// Keeps freed frame-sized buffers in the heap for the next pass, where the C
// library would otherwise hand them back to the system and fault them in
// afresh every pass.
void keepFrameBuffersInHeap();

// Has every thread allocate from one heap, before any thread but the first starts.
void shareOneHeap();

// The whole program: camera, window, serial link, sliders, loop, shut-down.
// Returns the exit status.
int runServoCam();
