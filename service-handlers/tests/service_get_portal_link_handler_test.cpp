#include "service-handlers/service_get_portal_link_handler.h"

#include <gtest/gtest.h>

namespace {

TEST(PortalAddress, PortsAreDroppedAndIPv6IsWrittenOut) {
    const struct {
        const char *serverName;
        const char *address;
    } cases[] = {
        {"192.168.1.5:5510", "192.168.1.5"},
        {"192.168.1.5", "192.168.1.5"},
        {"[fe80::1]:5510", "[fe80:0:0:0:0:0:0:1]"},
        {"[fe80::1]", "[fe80:0:0:0:0:0:0:1]"},
        {"fe80::1", "[fe80:0:0:0:0:0:0:1]"},
        {"backupnas:5510", "backupnas"},
        {"backupnas", "backupnas"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ServiceGetPortalLinkHandler::portalAddress(c.serverName), c.address)
            << c.serverName;
    }
}

} // namespace
