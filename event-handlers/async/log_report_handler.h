#pragma once

#include "threads/async_handler.h"

// The "log_report" command: a loop that sends the queued result-detail and
// activity logs to the server until a request fails or the service aborts.
class LogReportHandler : public AsyncHandler {
public:
    // A batch the server refused with an error is sent again this many times
    // in all before it is dropped.
    static constexpr int kMaxRefusals = 3;

    // 0 when the loop stops.
    int handle(const AsyncEvent &event) override;

    // Forgets the refusals counted so far (tests).
    static void resetRefusals();
};
