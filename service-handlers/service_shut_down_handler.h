#pragma once

#include "service-handlers/service_handler.h"

// "shutdown": the Mac is about to shut down or restart; only logged.
class ServiceShutDownHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceShutDownHandler(); }
    int handle(const PObject &request, PObject &response) override;
};
