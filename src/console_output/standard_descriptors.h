#pragma once

// Descriptors 0, 1 and 2 are the program's own, and may be closed when it starts (a launcher
// or service manager does so). Left free, the next file opened would take them: the X
// connection as descriptor 1, say, with the console's lines written into it.

// Opens /dev/null (or the platform's like) on each of 0, 1 and 2 that is closed; called first
// in main, before anything opens a file.
void openClosedStandardDescriptors();
