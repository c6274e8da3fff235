#pragma once

#include <chrono>
#include <functional>

// Handles the window's events as they come, for up to timeout: returns once some were handled,
// once the waker (see windowWaker) was called since the last wait, or at timeout. Returns the
// key as cv::waitKey does, -1 where none or where keys are taken elsewhere (takeEscapePress).
int waitForWindowEvents(std::chrono::milliseconds timeout);

// What another thread calls to end the window's current or next wait at once, say when a new
// frame is ready. Empty where the window's toolkit cannot be woken so: the caller then waits
// for frames itself and keeps the window's waits short.
std::function<void()> windowWaker();
