#pragma once

#include "service-handlers/service_handler.h"

// "logout": unlinks the Mac: tells the server, then forgets the link, the
// tasks, the server time settings and the activity log locally, whatever the
// server answered.
class ServiceLogoutHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceLogoutHandler(); }
    int handle(const PObject &request, PObject &response) override;
    // The local part: 0, or -1 at the first step that fails.
    static int unlinkConnection();
};
