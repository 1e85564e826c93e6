#pragma once

#include "service-handlers/local_caller.h"

class PObject;

// The daemon's service: brings its parts up in a fixed order before the local
// socket is served and takes them down afterwards. Lives on main's stack.
class BackupService {
public:
    // Sets up the TLS library for the process.
    BackupService();

    // 0 when the daemon is up; -1 when a step that the daemon cannot run
    // without failed (what already runs is left to the process exit).
    int Initialize();
    // Always 0.
    int Finalize();
    // One local request; the caller sends the response whatever this returns.
    int HandleRequest(const PObject &request, PObject &response, const LocalCaller &caller);
};
