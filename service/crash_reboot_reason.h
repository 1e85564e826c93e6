#pragma once

#include <chrono>

// Writes into the daemon's log what macOS knows of the Mac's last shutdown
// and of earlier crashes or kills of the daemon: the output of a few system
// log queries and diagnostic-report listings. Decides and changes nothing;
// the start-up runs it on a thread of its own and does not wait for it.
void checkCrashAndRebootReason();

// Runs checkCrashAndRebootReason on a detached thread.
void startCrashAndRebootReason();

// For a process about to end: no further query starts and the running ones
// are aborted (within about a second), so that the recorder never outlives
// the logger and the command table it uses. A later start records again.
void stopCrashAndRebootReason();

// True once no recording runs any more, false when one still runs after
// `patience`.
bool waitForCrashAndRebootReason(std::chrono::milliseconds patience);
