#pragma once

#include "threads/async_handler.h"

class PObject;

// The "pull_event" command: fetches the server's list of events for this
// agent and queues each as a local command.
class PullEventHandler : public AsyncHandler {
public:
    // 0 when the reply was processed, -1 when the request failed.
    int handle(const AsyncEvent &event) override;
    // Queues the events of a "pull_event" reply; always 0.
    int processEventList(const PObject &reply);
};
