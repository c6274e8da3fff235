#pragma once

// Hands what is written to std::cout and std::cerr (OpenCV's log, say) to the program's
// console, line by line, so that it waits in the console's queue like the program's own lines
// instead of holding the thread that writes it. A line still unfinished stays until its line
// feed comes. Called once, before any other thread writes to them.
void sendStandardStreamsToConsole();
