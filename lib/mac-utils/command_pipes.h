#pragma once

#include <string>

// Reading the output and error output of a running command side by side,
// neither pipe blocking the other.
namespace pipes {

// False when the descriptor cannot be switched to non-blocking reads.
bool setNonBlocking(int fd);

// Waits up to a second (scaled by the test clock) for a pipe that has not
// ended to become readable, and puts those that are into `readable`, output
// first; an ended pipe counts as readable, its read says so. Returns how many,
// 0 when the wait ran out or a signal cut it short, or -1 when the wait failed
// (errno says why).
int waitReadable(int outFd, bool outEnded, int errFd, bool errEnded, int (&readable)[2]);

enum class ReadState { Data, End, Again, Failed };

// One read of up to 1,023 bytes; the text up to a zero byte is appended.
// Failed leaves errno as the read set it.
ReadState readChunk(int fd, std::string &into);

} // namespace pipes
