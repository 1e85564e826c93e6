#pragma once

#include "service-handlers/service_handler.h"

#include <string>

// "get_portal_link": asks the linked server for the address of its web
// portal. Failures answer {"error": {"code": ...}}: 53248 the server could not
// be reached, 53250 another server answers at the stored address.
class ServiceGetPortalLinkHandler : public ServiceHandler {
public:
    ServiceHandler *clone() const override { return new ServiceGetPortalLinkHandler(); }
    // 0 when the server answered without "error"; -1 otherwise.
    int handle(const PObject &request, PObject &response) override;

    // The stored server name as the server wants it: an IP literal without
    // its port (IPv6 in brackets, every group written out), or a host name
    // without a ":port" suffix.
    static std::string portalAddress(const std::string &serverName);
};
