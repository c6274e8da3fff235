#pragma once

#include <memory>

#include "camera_feed.h"

// The reader the program hands the feed for camera 0: none on Linux, where the feed reads it
// straight through V4L2 (camera_reader_linux.cpp), so that the program links no OpenCV
// capture; elsewhere OpenCV's capture, camera 0 opened in it (camera_reader_windows.cpp), its
// frames B,G,R until the feed makes them R,G,B.
std::unique_ptr<FrameReader> cameraZeroReader();
