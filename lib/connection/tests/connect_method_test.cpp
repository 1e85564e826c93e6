/*
 * Unit tests for the connect-method bit helpers, the request envelope that ProtocolFactory builds,
 * and the default state of the ProxyInfo and ConnectionInfo records. The bit tests read sample
 * values through every Is... predicate and apply the setters to a known value. The factory tests
 * build a request, sometimes pre-filled with stale fields, then compare the member lists and the
 * fixed version block. No shared state is touched, so the tests can run in any order.
 */
#include "lib/connection/connect_method.h"
#include "lib/connection/connection_info.h"
#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The low hex digit picks one kind (1 LAN through 5 relay, while 0 and 7 match none), 0x10 adds
// proxy and 0x100 adds linkwarp; 0xff1 still reads as LAN, so higher bits never leak into the
// kind.
TEST(ConnectMethod, KindIsANumberAndBitsAboveDoNotChangeIt) {
    struct Case {
        ConnectMethod method;
        const char *expected; // LAN WAN DN hole-punch relay proxy linkwarp
    } cases[] = {
        {0x0, "0000000"}, {0x1, "1000000"},   {0x2, "0100000"},   {0x3, "0010000"},
        {0x4, "0001000"}, {0x5, "0000100"},   {0x12, "0100010"},  {0x113, "0010011"},
        {0x7, "0000000"}, {0x110, "0000011"}, {0xff1, "1000011"},
    };
    for (const Case &c : cases) {
        const std::string got = {
            IsLANConnect(c.method) ? '1' : '0',   IsWANConnect(c.method) ? '1' : '0',
            IsDNConnect(c.method) ? '1' : '0',    IsHolePunchConnect(c.method) ? '1' : '0',
            IsRelayConnect(c.method) ? '1' : '0', IsProxyConnect(c.method) ? '1' : '0',
            IsLinkwarp(c.method) ? '1' : '0',
        };
        // The loop body is shared, so the method is printed in hex to name the failing case.
        EXPECT_EQ(c.expected, got) << std::hex << c.method;
    }
}

// Starting from WAN (0x2), proxy gives 0x12, and a second proxy call leaves 0x12 unchanged.
// Linkwarp then gives 0x112, with the kind still WAN.
TEST(ConnectMethod, SettersAddTheirBitOnly) {
    ConnectMethod method = CONNECT_METHOD_WAN;
    SetProxyConnect(method);
    EXPECT_EQ(0x12u, method);
    SetProxyConnect(method);
    EXPECT_EQ(0x12u, method);
    SetLinkwarp(method);
    EXPECT_EQ(0x112u, method);
    EXPECT_TRUE(IsWANConnect(method));
}

// Wraps getMembers so EXPECT_EQ can compare against a vector literal; the expected lists in these
// tests are written in alphabetical order, the order they expect from getMembers.
std::vector<std::string> members(const PObject &object) {
    return object.getMembers();
}

// Checks the version block the factory writes on every build: exactly build, major, mini and
// minor, with major 2, minor 6 and mini 2 as integers and build as the string "3081".
void expectVersionBlock(const PObject &agent) {
    const PObject &version = agent["version"];
    EXPECT_EQ((std::vector<std::string>{"build", "major", "mini", "minor"}), members(version));
    EXPECT_TRUE(version["major"].isInteger());
    EXPECT_EQ(2, version["major"].asInt32());
    EXPECT_EQ(6, version["minor"].asInt32());
    EXPECT_EQ(2, version["mini"].asInt32());
    EXPECT_TRUE(version["build"].isString());
    EXPECT_EQ("3081", version["build"].asString());
}

// A default PObject becomes a map holding only _agent.version, so nothing for token, qv_id or
// device_uuid is written when none was set.
TEST(ProtocolFactory, EmptyRequestGetsOnlyTheVersionBlock) {
    PObject request;
    ProtocolFactory().BuildProtocol(request);
    ASSERT_TRUE(request.isMap());
    EXPECT_EQ((std::vector<std::string>{"_agent"}), members(request));
    EXPECT_EQ((std::vector<std::string>{"version"}), members(request["_agent"]));
    expectVersionBlock(request["_agent"]);
}

// Only non-empty settings become members, e.g. the second case adds qv_id but no token, while a
// member the caller already set, such as action, survives the build.
TEST(ProtocolFactory, SetFieldsAreAddedAndTheRequestKept) {
    struct Case {
        const char *token;
        const char *uuid;
        const char *qvId;
        std::vector<std::string> top;
        std::vector<std::string> agent;
    } cases[] = {
        {"t", "", "", {"_agent", "action", "token"}, {"version"}},
        {"", "", "q1", {"_agent", "action", "qv_id"}, {"version"}},
        {"t", "u-1", "q1", {"_agent", "action", "qv_id", "token"}, {"device_uuid", "version"}},
    };
    for (const Case &c : cases) {
        PObject request;
        request["action"] = "backup";
        request["_agent"]["version"]["major"] = 9; // stale values are overwritten
        request["token"] = "stale";
        // The stale token is kept only in cases that set one, so those cases show it overwritten
        // with "t" and the second case shows that an empty token adds nothing.
        if (c.token[0] == '\0') {
            request.asMap().erase("token");
        }
        ProtocolFactory factory;
        factory.SetToken(c.token);
        factory.SetDeviceUuid(c.uuid);
        factory.SetQvId(c.qvId);
        factory.BuildProtocol(request);
        EXPECT_EQ(c.top, members(request));
        EXPECT_EQ(c.agent, members(request["_agent"]));
        expectVersionBlock(request["_agent"]);
        EXPECT_EQ("backup", request["action"].asString());
        EXPECT_EQ(c.token, request["token"].asString());
        EXPECT_EQ(c.qvId, request["qv_id"].asString());
        EXPECT_EQ(c.uuid, request["_agent"]["device_uuid"].asString());
    }
}

// Default records hold zero ports, false flags and AUTH_AUTO, whose numeric value is 0; copying a
// ConnectionInfo carries its password and token strings.
TEST(LinkRecords, DefaultsAndCopies) {
    const ProxyInfo proxy;
    EXPECT_FALSE(proxy.use_proxy || proxy.use_sys_proxy || proxy.active_auth);
    EXPECT_EQ(0, proxy.proxy_port);
    EXPECT_EQ(ProxyInfo::AUTH_AUTO, proxy.auth_type);
    EXPECT_EQ(0, static_cast<int>(proxy.auth_type));

    ConnectionInfo info;
    EXPECT_EQ(0, info.server_port);
    EXPECT_FALSE(info.ssl_allow_untrust);
    EXPECT_EQ(0u, info.conn_mode);
    EXPECT_EQ(0, info.status + info.error + info.major + info.minor + info.mini);
    EXPECT_EQ(0, info.build_number);
    info.password = "pw";
    info.token = "tok";
    const ConnectionInfo copy = info;
    EXPECT_EQ("pw", copy.password);
    EXPECT_EQ("tok", copy.token);
}

} // namespace
