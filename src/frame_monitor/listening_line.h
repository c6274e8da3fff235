#pragma once

// What the monitor needs of a line beyond what the link sets up: a receiver
// that is on, reads that wait for a byte, and one read for devices and
// pseudo-terminal masters alike.

struct termios;

// The link's raw line, with the receiver on, the modem lines ignored (a line
// without them is not hung up) and reads that block until one byte is there.
void applyListening(termios& settings);

// applyListening on the line at fd, keeping every byte already received.
// True when the line took it all.
bool prepareForListening(int fd);

// Reads what has arrived, at most capacity bytes, blocking until there is
// one on a blocking descriptor (the link's is not: wait for it to be readable
// first). Returns the count; 0 when the line has closed (end of file, or EIO:
// a hang-up, or a pty master that no one holds the slave of); -1 on another
// error, errno telling which (EINTR when a signal came, EAGAIN when nothing
// was there).
int readFromLine(int fd, unsigned char* buffer, int capacity);
