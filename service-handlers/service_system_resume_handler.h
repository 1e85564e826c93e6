#pragma once

#include "service-handlers/service_handler.h"

// "system_resume": the Mac woke up; checks for missed schedules.
class ServiceSystemResumeHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceSystemResumeHandler(); }
    int handle(const PObject &request, PObject &response) override;
};
