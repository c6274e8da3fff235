#pragma once

#include <opencv2/core.hpp>
#include <optional>

// What the loop asks of the toolkit that draws the program's one window (window_name.h), where
// OpenCV has no call for it or one that costs more than the frame's other steps.

// Tells the toolkit that the picture covers the window's picture area, so that nothing
// is painted under it first: a frame is then drawn once, not onto a freshly cleared area.
// Does nothing where the toolkit offers no such hint.
void paintPictureOpaquely();

// Tells the toolkit, before it starts, to draw the window without OpenGL: OpenCV paints the
// picture in software, and the display's OpenGL driver alone would hold more of the process's
// own memory than the rest of the window. A user's own choice stands. Sets an environment
// variable, so before any thread but the first starts.
void drawWindowWithoutOpenGl();

// Whether the window is gone or no longer shown: a window manager's close hides it
// under Qt and destroys it under Win32. Asked once a pass of the loop.
bool windowClosed();

// Hands the toolkit's own messages (Qt's, where Qt draws the window) and OpenCV's log to the
// program's console, so that a console nobody reads holds neither the window nor Escape.
// Called first in main, before the toolkit or any thread starts.
void sendToolkitMessagesToConsole();

// The part of the screen a window may take (without task bars and docks), as the window
// system says: Qt's available geometry of the primary screen, or Windows' work area. Nothing
// before the first window is made, or where it cannot be told.
std::optional<cv::Rect> screenWorkArea();

// True when Escape was pressed in the program's window since the last call,
// however many keys came with it: cv::waitKey returns only the last key of
// the events it handled. Always false where the window's toolkit is not
// watched; cv::waitKey's key then still counts.
bool takeEscapePress();
