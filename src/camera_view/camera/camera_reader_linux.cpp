/*
 * Hands back a null reader, which leaves the feed its V4L2 path.
 */
#include "camera_reader.h"

std::unique_ptr<FrameReader> cameraZeroReader() { return nullptr; }
