#pragma once

#include "command_link.h"

// Slider positions, kept up to date by the change callbacks.
extern int sliderValueA;
extern int sliderValueF;
extern int sliderMaxA;
extern int sliderMaxF;

// Adds slider "A" and then slider "F" to the named window.
void createSliders(const char* windowName);

// Trackbar callbacks: store the position, send its channel frame through
// commandLink (unless commandLinkUp says its device is away), then pause
// 100 ms so frames leave at most about ten a second.
void onSliderA(int position, void* userData);
void onSliderF(int position, void* userData);

// Sends the stored position of each slider moved since start, A then F,
// without the pause: for a device that has just come back. A slider never
// moved sends nothing, as at start, so that its servo is never driven
// anywhere nobody chose.
void sendMovedSliderPositions();
