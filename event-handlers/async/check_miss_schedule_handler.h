#pragma once

#include "threads/async_handler.h"

// The "check_miss_schedule" command, after a wake-up or a start: refreshes
// the server's time zone, then queues a backup for each task whose schedule
// fell due while the Mac was asleep or off.
class CheckMissScheduleHandler : public AsyncHandler {
public:
    // Always 0.
    int handle(const AsyncEvent &event) override;
};
