#pragma once

#include "service-handlers/service_handler.h"

// "generate_event": queues a backup, cache, cache-upload or recovery event for
// a task, as the desktop application or the command-line tool asks, and
// answers with the event's queue id.
class ServiceGenerateEventHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceGenerateEventHandler(); }
    // Always 0.
    int handle(const PObject &request, PObject &response) override;
};
