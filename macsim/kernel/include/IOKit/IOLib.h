#pragma once

#include <IOKit/IOLocks.h>
#include <IOKit/IOReturn.h>
#include <IOKit/IOTypes.h>

// Kernel heap. IOFree must be given the size the block was allocated with; a
// mismatch stops the process, as it would corrupt a real kernel's zones.
void *IOMalloc(size_t size);
void IOFree(void *address, size_t size);

// The kernel's own log (printf format).
void IOLog(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Blocks the calling thread for `milliseconds`; the wait goes through the
// simulated machine's clock, so a test's fake clock decides how long it takes.
void IOSleep(unsigned milliseconds);
