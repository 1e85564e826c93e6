#pragma once

#include "service-handlers/service_handler.h"

// "list_volume": the Mac's mounted volumes as the volume listing gives them,
// under "volumes". Only reads.
class ServiceListVolumeHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceListVolumeHandler(); }
    // 0; -1 with "error" {"code", "reason"} when the volumes cannot be found.
    int handle(const PObject &request, PObject &response) override;
};
