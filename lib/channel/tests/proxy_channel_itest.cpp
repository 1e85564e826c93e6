/*
 * Drives ProxyChannel through a ProxyDouble test proxy to a local echo server. The schemes the
 * proxy accepts and the ProxyInfo settings together decide which authentication, if any, it
 * grants, and the recorded connections show what the proxy saw. A round trip proves that the
 * tunnel carries data. A second Open replaces the first tunnel, and a refused tunnel logs the
 * target address but neither the proxy's port nor the password.
 */
#include "core/lib/log/logger.h"
#include "lib/channel/channel_status.h"
#include "lib/channel/proxy_channel.h"
#include "testing/proxy/echo_server.h"
#include "testing/proxy/proxy_double.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using Connections = std::vector<vanetest::ProxyDouble::Connection>;
using vanetest::ProxyDouble;
using vanetest::ProxyDoubleOptions;

constexpr auto kWait = std::chrono::seconds(5);

// Options for one office proxy. The ntlm flag accepts both NTLM versions at once, and the
// credentials match those that settings() sends.
ProxyDoubleOptions office(bool none, bool basic, bool ntlm) {
    ProxyDoubleOptions o;
    o.acceptNone = none;
    o.acceptBasic = basic;
    o.acceptNtlmV1 = ntlm;
    o.acceptNtlmV2 = ntlm;
    o.user = "alice";
    o.password = "Sesame-42";
    o.domain = "Corp";
    return o;
}

// Client settings aimed at the proxy double's port. authType is cast unchecked, so values outside
// the enum reach the channel as they are.
ProxyInfo settings(const ProxyDouble &proxy, int authType, bool activeAuth) {
    ProxyInfo info;
    info.use_proxy = true;
    info.proxy_ip = "127.0.0.1";
    info.proxy_port = proxy.port();
    info.user_name = "alice";
    info.password = "Sesame-42";
    info.domain = "Corp";
    info.host = "mac-mini";
    info.active_auth = activeAuth;
    info.auth_type = static_cast<ProxyInfo::AuthType>(authType);
    return info;
}

// Writes a fixed text, flushes, then reads exactly as many bytes back. Returns true only when
// every step returns 0 and the echo matches.
bool roundTrip(Channel &channel) {
    const std::string ping = "ping through the proxy";
    if (channel.Write(ping.data(), ping.size()) != 0 || channel.FlushWrite(0) != 0) {
        return false;
    }
    std::string back(ping.size(), '\0');
    return channel.Read(&back[0], back.size()) == 0 && back == ping;
}

// True if any request on any recorded connection carried a Proxy-Authorization header.
bool anyCredentials(const Connections &all) {
    for (const auto &c : all) {
        for (const std::string &request : c.requests) {
            if (request.find("Proxy-Authorization") != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

TEST(ProxyChannelTunnel, SettingsDecideWhatTheProxySees) {
    struct Case {
        const char *name;
        ProxyDoubleOptions proxy;
        int authType;
        bool activeAuth;
        // expected is Open's result. granted names the scheme the proxy must report for the live
        // connection, or is null when Open must fail.
        int expected;
        const char *granted;
    } cases[] = {
        {"never-set type is automatic", office(false, true, true), 0, true, 0, "Basic"},
        {"open proxy, no credentials", office(true, false, false), 1, false, 0, "none"},
        {"Basic only", office(false, true, false), 2, true, 0, "Basic"},
        {"NTLMv2", office(false, false, true), 4, true, 0, "NTLMv2"},
        {"Basic to an NTLM proxy", office(false, false, true), 2, true, -2, nullptr},
        {"credentials kept back", office(false, true, true), 0, false, -2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh echo server and proxy for each case, so the connections recorded for one case
        // never count for the next.
        vanetest::EchoServer echo;
        ProxyDouble proxy(c.proxy);
        ProxyChannel channel(settings(proxy, c.authType, c.activeAuth));
        ASSERT_EQ(c.expected, channel.Open("127.0.0.1", echo.port()));
        if (c.granted == nullptr) {
            EXPECT_TRUE(channel.IsClosed());
            // With credentials kept back, the failure must come without any credentials being
            // sent, not from sending wrong ones.
            if (!c.activeAuth) {
                EXPECT_FALSE(anyCredentials(proxy.connections()));
            }
            continue;
        }
        EXPECT_TRUE(roundTrip(channel));
        bool seen = false;
        // Passes if some connection was granted the expected scheme and is still open from the
        // client's side.
        for (const auto &conn : proxy.connections()) {
            seen = seen || (conn.granted == c.granted && !conn.closedByClient);
        }
        EXPECT_TRUE(seen);
        channel.Close();
        EXPECT_TRUE(channel.IsClosed());
    }
}

TEST(ProxyChannelTunnel, ReopenReplacesTheTunnelAndCloseEndsIt) {
    vanetest::EchoServer echo;
    ProxyDouble proxy(office(true, false, false));
    ProxyChannel channel(settings(proxy, 1, false));
    ASSERT_EQ(0, channel.Open("127.0.0.1", echo.port()));
    // The second Open on the same channel must close the first tunnel: the proxy then sees two
    // connections, and the first was closed by the client.
    ASSERT_EQ(0, channel.Open("127.0.0.1", echo.port()));
    EXPECT_TRUE(roundTrip(channel));
    // waitUntil gives the predicate up to kWait, 5 seconds, to become true.
    EXPECT_TRUE(proxy.waitUntil(
        [](const Connections &all) {
            return all.size() == 2 && all[0].closedByClient && !all[1].closedByClient;
        },
        kWait));
    channel.Close();
    EXPECT_TRUE(proxy.waitUntil(
        [](const Connections &all) { return all.size() == 2 && all[1].closedByClient; }, kWait));
}

TEST(ProxyChannelTunnel, FailureNamesTheTargetNotTheProxy) {
    vanetest::TempDir dir;
    const std::string path = dir.file("log.txt");
    // Logs go to a file in a temporary directory, so the text can be searched after Destroy.
    ASSERT_EQ(0, Logger::Initialize(Logger::TYPE_FILE, path, "", "", 9, 1));
    ProxyDoubleOptions forbidden = office(true, true, true);
    // The proxy answers the tunnel request with 403, although it accepts every scheme.
    forbidden.refuseStatus = 403;
    ProxyDouble proxy(forbidden);
    ProxyChannel channel(settings(proxy, 0, true));
    EXPECT_EQ(ChannelStatus::IO_ERROR, channel.Open("127.0.0.1", 5510));
    // An empty host and port 70000, above the 16-bit port range, also give IO_ERROR rather than
    // INVALID_ARGUMENT.
    EXPECT_EQ(ChannelStatus::IO_ERROR, channel.Open("", 5510));
    EXPECT_EQ(ChannelStatus::IO_ERROR, channel.Open("127.0.0.1", 70000));
    Logger::Destroy("DEFAULT");
    const std::string log = vanetest::readFile(path);
    // The message names the target address and port. The proxy's own port and the password must
    // not appear anywhere in the log.
    EXPECT_NE(std::string::npos, log.find("ProxyChannel: cannot connect to proxy (127.0.0.1:5510)"))
        << log;
    EXPECT_EQ(std::string::npos, log.find(std::to_string(proxy.port()))) << log;
    EXPECT_EQ(std::string::npos, log.find("Sesame-42"));
}

} // namespace
