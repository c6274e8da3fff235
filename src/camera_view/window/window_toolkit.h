#pragma once

#include <chrono>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <optional>

// What the program asks of the toolkit that draws its one window, where OpenCV has no call for
// it or one that costs more than the frame's other steps: Qt on Linux (window_toolkit_qt.cpp),
// Win32 on Windows (window_toolkit_windows.cpp).

// The program's one window: the loop shows into it, the end check watches it.
inline constexpr const char* kWindowName = "capture";

// The picture's size with the sliders under it. Without GUI_NORMAL, Qt (the
// distributions' OpenCV back end) adds a toolbar and a status bar that widen
// the window past a laptop screen; Win32 and GTK ignore the extra flag.
inline constexpr int kWindowFlags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;

// Shows picture, of 3-byte pixels R,G,B (the program's pictures), in the window. Where the
// toolkit can, a picture of the size the window shows is drawn from its own memory (Qt: one
// conversion, into the window's backing store): the window keeps it for its paints until the
// next call, so it must stay unchanged, whenever the window's events are handled, until then.
// Any other goes to cv::imshow as BGR. changing, where given, is the part of picture that
// differs from one picture to the next: pictures shown with the same changing part are the same
// outside it, which is then not drawn again.
void showPicture(const cv::Mat& picture, const std::optional<cv::Rect>& changing = std::nullopt);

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

// Handles the window's events as they come, for up to timeout: returns once some were handled,
// once the waker (see windowWaker) was called since the last wait, or at timeout. Returns the
// key as cv::waitKey does, -1 where none or where keys are taken elsewhere (takeEscapePress).
int waitForWindowEvents(std::chrono::milliseconds timeout);

// What another thread calls to end the window's current or next wait at once, say when a new
// frame is ready. Empty where the window's toolkit cannot be woken so: the caller then waits
// for frames itself and keeps the window's waits short.
std::function<void()> windowWaker();
