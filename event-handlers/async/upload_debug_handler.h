#pragma once

#include "threads/async_handler.h"

#include <string>

// Sends the daemon's log files and a copy of its system database to the
// server for support staff. The copy is consistent (taken through SQLite's
// backup interface while the daemon writes), has its secrets blanked, is
// private to the daemon and is removed after every attempt; the logs are
// redacted before they leave.
class UploadDebugHandler : public AsyncHandler {
public:
    // 0 when the server took the upload; -1 when the copy could not be made
    // or read, or the transport failed.
    int handle(const AsyncEvent &event) override;

    // The rotated logs (oldest first) and the current one, one after another.
    static std::string collectLogs(const std::string &logFolder);
    // The time-out of an upload of this many bytes: the usual 10 s, and one
    // more second for each started 512 KiB.
    static int uploadTimeout(unsigned long long bytes);
};

// Logs that it ran; nothing else.
class ShutdownHandler : public AsyncHandler {
public:
    int handle(const AsyncEvent &event) override;
};
