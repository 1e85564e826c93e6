#pragma once

#include "service-handlers/service_handler.h"

// "generate_event": queues a backup, cache, cache-upload or recovery event for
// a task, as the desktop application or the command-line tool asks, and
// answers with the event's queue id. Only the kinds "backup", "recovery",
// "cache_write" and "cache_upload" and only tasks the daemon holds.
class ServiceGenerateEventHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceGenerateEventHandler(); }
    // 0, or -1 (nothing queued) for an unknown kind or task.
    int handle(const PObject &request, PObject &response) override;
};
