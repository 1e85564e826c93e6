#pragma once

#include "service-handlers/service_handler.h"

// "auth_admin": asks the backup server to check an administrator account (user
// name, password, one-time code). Answers with the server's answer, or
// {"error": {"code": 53248}} when the server cannot be reached. Attempts are
// rate-limited, since each one is a password guess against the server.
class ServiceAuthAdminHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceAuthAdminHandler(); }
    int handle(const PObject &request, PObject &response) override;
};
