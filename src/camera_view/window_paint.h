#pragma once

// Tells the toolkit that the picture covers the named window's picture area, so that nothing
// is painted under it first: a frame is then drawn once, not onto a freshly cleared area.
// Does nothing where the toolkit offers no such hint.
void paintPictureOpaquely(const char* windowName);
