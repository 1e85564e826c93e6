#pragma once

#include "threads/async_handler.h"

// The "done_event_report" command: a loop that tells the server which of its
// events the agent has finished.
class DoneEventReportHandler : public AsyncHandler {
public:
    // 0 when the loop stops.
    int handle(const AsyncEvent &event) override;
};
