#pragma once

#include <opencv2/highgui.hpp>

#include "camera_feed.h"
#include "end_request.h"
#include "window_toolkit.h"

// The picture shown while the camera delivers none: black, of the size asked
// of the camera, with a line of text saying so.
cv::Mat noPictureImage();

// Makes the window, showing a black picture of the size asked of the camera
// until the loop's first pass, so that the sliders made later span it.
void openCaptureWindow();

// Shows camera 0's frames, or reader's while it is open (a video file, say), each turned a
// quarter turn anticlockwise, in the window (made before the call) until the end key or the
// window's close (see endRequested): each frame as soon as the camera has it, and only the
// newest. Window events are handled after every frame and at least every 33 ms. Without frames
// it shows noPictureImage, reports the loss once and reopens the camera, through V4L2 or
// reader, until frames come again. Keys and sliders work throughout, however slow the camera.
void runCaptureLoop(FrameReader* reader = nullptr);
