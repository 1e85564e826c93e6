#pragma once

#include "threads/async_handler.h"

// The "long_poll" command: asks the server, again and again, whether it holds
// events for this agent, and has them pulled when it does. Runs until a
// request fails, the server answers an error or the service aborts.
class LongPollHandler : public AsyncHandler {
public:
    // Always 0, when the loop ends.
    int handle(const AsyncEvent &event) override;

    // Forgets when the last poll went out (tests start from a quiet server).
    static void resetPacing();
};
