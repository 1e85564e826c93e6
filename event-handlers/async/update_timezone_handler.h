#pragma once

#include "threads/async_handler.h"

// The "update_timezone" command: learns the server's time-zone offset and
// clock difference and keeps them in memory and in the system database.
class UpdateTimezoneHandler : public AsyncHandler {
public:
    // 0 done, -1 on any failure.
    int handle(const AsyncEvent &event) override;
};
