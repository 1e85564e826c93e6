#pragma once

#include "service-handlers/service_handler.h"

// "get_connection_info": the stored link and proxy with the login status, and
// the facts about the Mac that decide which permissions the user still has
// to grant. Open to every local user, so no stored password goes back.
class ServiceGetConnectionInfoHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceGetConnectionInfoHandler(); }
    // Always 0: a check that cannot run leaves its fact at its default.
    int handle(const PObject &request, PObject &response) override;
};
