#pragma once

#include "threads/async_handler.h"

// The "get_log" command: copies the logs the server keeps for this agent into
// the local activity log.
class GetLogHandler : public AsyncHandler {
public:
    // 0 done, -1 on a failed request or an error reply.
    int handle(const AsyncEvent &event) override;
};
