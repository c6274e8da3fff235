#pragma once

// True for a key code from cv::waitKey that ends the program: Escape in its
// low eight bits.
bool isEndKey(int keyCode);

// Whether the capture loop is to end after a key wait that returned keyCode:
// the end key among the keys of that wait, even when cv::waitKey returned
// another one, or the window closed by the user (its window manager's close
// button, say). The window must have been made (cv::namedWindow) before the
// loop asks.
bool endRequested(int keyCode);
