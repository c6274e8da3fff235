#include "slider_commands.h"

#include <opencv2/highgui.hpp>

#include "channel_frame.h"
#include "command_link.h"

int sliderValueA = 0;
int sliderValueF = 0;
int sliderMaxA = kHighestPosition;
int sliderMaxF = kHighestPosition;

namespace {

constexpr int kPauseAfterFrameMilliseconds = 100;

// Whether a callback has run for the slider, sent or not.
bool movedA = false;
bool movedF = false;

void sendFrame(unsigned char command, int value) {
  const ChannelFrame frame = channelFrame(command, value);
  commandLink.send(frame.data(), static_cast<int>(frame.size()));
}

void sendSliderPosition(int& storedValue, bool& moved, unsigned char command, int position) {
  storedValue = position;
  moved = true;
  if (commandLinkUp()) {
    sendFrame(command, storedValue);
  }
  pauseMilliseconds(kPauseAfterFrameMilliseconds);
}

}  // namespace

void onSliderA(int position, void* /*userData*/) {
  sendSliderPosition(sliderValueA, movedA, kCommandA, position);
}

void onSliderF(int position, void* /*userData*/) {
  sendSliderPosition(sliderValueF, movedF, kCommandF, position);
}

void sendMovedSliderPositions() {
  if (movedA) {
    sendFrame(kCommandA, sliderValueA);
  }
  if (movedF) {
    sendFrame(kCommandF, sliderValueF);
  }
}

void createSliders(const char* windowName) {
  // Bound through the callbacks rather than a value pointer, which OpenCV 4
  // deprecates with a warning on every start.
  cv::createTrackbar("A", windowName, nullptr, sliderMaxA, onSliderA);
  cv::createTrackbar("F", windowName, nullptr, sliderMaxF, onSliderF);
}
