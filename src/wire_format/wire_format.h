// The line between servo-cam and its device: one three-byte channel frame for each slider move,
// at the speed and framing below. Plain C++14 without the standard library, so that the firmware
// (avr-g++, no STL) includes this file just as the program, the monitor and the tests do.
#pragma once

// A frame: the command byte, then the position's bits 0-6, then its bits 7-13.
constexpr int kFrameLength = 3;
constexpr int kValueBits = 7;
constexpr unsigned char kValueMask = (1u << kValueBits) - 1;  // what a value byte can hold
// Set in a command byte only, so a receiver finds the start of a frame in the byte stream.
constexpr unsigned char kCommandBit = 0x80;

// Command bytes: a Firmata analog message (0xE0 | pin) for pins 7 and 8.
constexpr unsigned char kCommandA = 0xE7;  // slider A, pin 7
constexpr unsigned char kCommandF = 0xE8;  // slider F, pin 8
constexpr unsigned char kPinBits = 0x0F;   // the pin in a command byte
constexpr int kPinA = 7;
constexpr int kPinF = 8;
static_assert((kCommandA & kPinBits) == kPinA && (kCommandF & kPinBits) == kPinF,
              "a command byte names its pin");
static_assert((kCommandA & kCommandBit) != 0 && (kCommandF & kCommandBit) != 0,
              "command bytes stand out from value bytes");

// The positions the sliders send and the device takes.
constexpr int kLowestPosition = 0;
constexpr int kHighestPosition = 180;
static_assert(kHighestPosition < (1 << (2 * kValueBits)), "a position fits two value bytes");

// The line: its speed, 8 data bits, no parity, one stop bit.
constexpr int kLineBaudRate = 9600;
constexpr int kLineDataBits = 8;
constexpr bool kLineParity = false;
constexpr int kLineStopBits = 1;
// A byte's bits on the line: the start bit, the data, the parity bit if any, the stop bits.
constexpr int kLineBitsPerByte = 1 + kLineDataBits + (kLineParity ? 1 : 0) + kLineStopBits;
// How the framing reads in messages.
constexpr const char* kLineFraming = "8N1";
