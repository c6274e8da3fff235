#pragma once

// The program's one window: the loop shows into it, the end check watches it.
inline constexpr const char* kWindowName = "capture";
