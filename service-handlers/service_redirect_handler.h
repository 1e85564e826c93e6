#pragma once

#include "service-handlers/service_handler.h"

// "redirect": queues a login, login confirmation, cancel or link edit for
// the server session and, on request, waits for its outcome (the login
// status) within a bound.
class ServiceRedirectHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceRedirectHandler(); }
    int handle(const PObject &request, PObject &response) override;
};
