#pragma once

#include "service-handlers/service_handler.h"

// "get_status": the service status with its content, the last backup result,
// the transfer progress, the newer activity-log entries and the stored link
// and proxy settings. Only reads; the desktop application asks once a second.
class ServiceGetStatusHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceGetStatusHandler(); }
    // Always 0: trouble shows only in the status word and its content.
    int handle(const PObject &request, PObject &response) override;
};
