#pragma once

#include "threads/async_handler.h"

// The "check_going_to_backup" command: whether a task that wakes the Mac has
// a scheduled backup within five minutes, handed on as a pre-backup event.
class CheckGoing2BackupHandler : public AsyncHandler {
public:
    // Always 0.
    int handle(const AsyncEvent &event) override;
};
