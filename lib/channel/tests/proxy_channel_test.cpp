/*
 * Checks ConvertAuthType: it maps each settings value from 1 to 4 onto its tunnel type, and sends
 * 0 and values outside the enum, such as 5 or -1, to PROXY_AUTH_TYPE_AUTO.
 */
#include "lib/channel/proxy_channel.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyChannel, SettingsTypeMapsOntoTunnelType) {
    const struct {
        int settings;
        PROXY_AUTH_TYPE tunnel;
    } cases[] = {
        {1, PROXY_AUTH_TYPE_NONE},   {2, PROXY_AUTH_TYPE_BASIC}, {3, PROXY_AUTH_TYPE_NTLMV1},
        {4, PROXY_AUTH_TYPE_NTLMV2}, {0, PROXY_AUTH_TYPE_AUTO},  {5, PROXY_AUTH_TYPE_AUTO},
        {-1, PROXY_AUTH_TYPE_AUTO},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.tunnel,
                  ProxyChannel::ConvertAuthType(static_cast<ProxyInfo::AuthType>(c.settings)))
            << c.settings;
    }
}

} // namespace
