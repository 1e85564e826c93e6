/*
 * Integration tests for the proxy tunnel client, run against an in-process proxy double and an
 * echo server that serves as the CONNECT target. ProxyDoubleOptions set which schemes the double
 * accepts, its header casing, its refusal status and whether it stays silent. Each test builds a
 * Rig and passes its server, target and credential records either to VaneProxy::ProxyClient
 * (SetInfo, Connect, Handover, Close) or to the plain VANEProxyTunnelOpen and VANEProxyTunnelClose
 * pair. It then checks the result code and the connections the double recorded: the requests
 * received, the scheme granted and whether the client closed the connection. A tunnel counts as
 * working only when bytes sent through the returned socket come back from the echo server, and one
 * test reads the log file back to check that no credential reached it.
 */
#include "core/lib/log/logger.h"
#include "testing/proxy/echo_server.h"
#include "testing/proxy/proxy_double.h"
#include "testing/support/temp_dir.h"
#include "vaneproxy/std/lib/vaneproxyclient.h"
#include "vaneproxy/std/lib/vaneproxyclient_cpp.h"
#include "vaneproxy/std/lib/vaneproxyclient_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using Connections = std::vector<vanetest::ProxyDouble::Connection>;
using vanetest::ProxyDouble;
using vanetest::ProxyDoubleOptions;

// Upper bound for waitUntil on the double's connection list. A close made by the client reaches
// the double over the socket after Connect or Close has returned, so closedByClient is polled for
// up to this long rather than read once.
constexpr auto kWait = std::chrono::seconds(5);

// Options for a proxy that accepts the chosen schemes, in the order none, Basic, NTLMv1, NTLMv2.
// Its expected credentials equal the Rig defaults, so a test that leaves Rig's user and password
// alone authenticates, and one that passes other values is rejected.
ProxyDoubleOptions office(bool none, bool basic, bool v1, bool v2) {
    ProxyDoubleOptions o;
    o.acceptNone = none;
    o.acceptBasic = basic;
    o.acceptNtlmV1 = v1;
    o.acceptNtlmV2 = v2;
    o.user = "alice";
    o.password = "Sesame-42";
    o.domain = "Corp";
    return o;
}

// A byte string sent through the tunnel comes back from the echo server.
bool echoes(int sock) {
    const std::string ping = "ping through the tunnel";
    if (!vanetest::sendAll(sock, ping.data(), ping.size())) {
        return false;
    }
    std::string back;
    char buffer[64];
    // Reads until at least as many bytes as were sent have arrived; a read that brings more than
    // that leaves back longer than ping, and the comparison fails.
    while (back.size() < ping.size()) {
        // Each read waits up to 5000 ms; a timeout, an error or the end of the stream (n <= 0)
        // means no echo.
        const long n = vanetest::readSome(sock, buffer, sizeof(buffer), 5000);
        if (n <= 0) {
            return false;
        }
        back.append(buffer, static_cast<size_t>(n));
    }
    return back == ping;
}

// Counts the recorded connections the double saw the client close; refused attempts that the
// client closed count too.
size_t closedCount(const Connections &all) {
    size_t n = 0;
    for (const auto &c : all) {
        n += c.closedByClient ? 1 : 0;
    }
    return n;
}

// Owns one echo server, one proxy double and the three records the client reads. The ports start
// at 0 and are filled in the constructor body, after both servers exist. auth keeps the character
// pointers it is given, so the strings they point into must outlive the Rig.
struct Rig {
    vanetest::EchoServer echo;
    ProxyDouble proxy;
    PROXY_SERVER_INFO server{"127.0.0.1", 0};
    PROXY_TARGET_INFO target{"127.0.0.1", 0};
    PROXY_AUTH_INFO auth;

    Rig(ProxyDoubleOptions options, int type, const char *user = "alice",
        const char *password = "Sesame-42")
        : proxy(std::move(options)) {
        server.port = proxy.port();
        target.port = echo.port();
        auth.user_name = user;
        auth.password = password;
        auth.domain = "Corp";
        auth.host = "mac-mini";
        // The type arrives as a plain int, so cases can pass raw numbers, including values outside
        // the enumeration.
        auth.auth_type = static_cast<PROXY_AUTH_TYPE>(type);
    }
};

// Table-driven: each case sets up a fresh proxy and echo server and makes one Connect with an
// explicit type. When a tunnel is expected, it checks the echo and the scheme the double granted.
// The raw types follow the case names: 0 no credentials, 1 Basic, 2 NTLMv1, 3 NTLMv2. An open
// proxy grants none even when credentials are configured.
TEST(ProxyTunnel, EachHandshakeAgainstEachProxy) {
    ProxyDoubleOptions lowerCase = office(false, true, false, false);
    // The same Basic proxy with the double's lowerCaseHeaders option set; the handshake must
    // succeed unchanged.
    lowerCase.lowerCaseHeaders = true;
    ProxyDoubleOptions shortChallenge = office(false, false, false, true);
    // With targetInfo off, the double sends the challenge this table calls short, and NTLMv2 must
    // still be granted.
    shortChallenge.targetInfo = false;
    ProxyDoubleOptions international = office(false, false, true, true);
    // Non-ASCII user name and password given as UTF-8 bytes; both NTLM versions must authenticate
    // with them.
    international.user = "j\xc3\xb6rg";
    international.password = "p\xc3\xa4ss-\xe2\x82\xac";
    struct Case {
        const char *name;
        ProxyDoubleOptions options;
        int type;
        std::string user;
        std::string password;
        const char *granted; // nullptr: no tunnel
    } cases[] = {
        {"open proxy, no credentials", office(true, false, false, false), 0, "", "", "none"},
        {"open proxy, Basic asked", office(true, false, false, false), 1, "alice", "x", "none"},
        {"open proxy, NTLMv1 asked", office(true, false, false, false), 2, "alice", "x", "none"},
        {"Basic", office(false, true, false, false), 1, "alice", "Sesame-42", "Basic"},
        {"Basic, empty password", office(false, true, false, false), 1, "bob", "", nullptr},
        {"Basic, lower-case headers", lowerCase, 1, "alice", "Sesame-42", "Basic"},
        {"NTLMv1", office(false, false, true, false), 2, "alice", "Sesame-42", "NTLMv1"},
        {"NTLMv2", office(false, false, false, true), 3, "alice", "Sesame-42", "NTLMv2"},
        {"NTLMv2, short challenge", shortChallenge, 3, "alice", "Sesame-42", "NTLMv2"},
        {"NTLMv1, non-ASCII", international, 2, international.user, international.password,
         "NTLMv1"},
        {"NTLMv2, non-ASCII", international, 3, international.user, international.password,
         "NTLMv2"},
        {"proxy wants credentials", office(false, true, true, true), 0, "", "", nullptr},
        {"wrong Basic password", office(false, true, false, false), 1, "alice", "guess", nullptr},
        {"wrong NTLMv1 password", office(false, false, true, false), 2, "alice", "guess", nullptr},
        {"wrong NTLMv2 password", office(false, false, false, true), 3, "alice", "guess", nullptr},
        {"NTLMv1 to a proxy that wants v2", office(false, false, false, true), 2, "alice",
         "Sesame-42", nullptr},
        {"NTLM to a Basic proxy", office(false, true, false, false), 3, "alice", "Sesame-42",
         nullptr},
        {"Basic to an NTLM proxy", office(false, false, true, true), 1, "alice", "Sesame-42",
         nullptr},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The Case strings live until the loop ends, so the pointers the Rig keeps into them stay
        // valid for the whole attempt.
        Rig s(c.options, c.type, c.user.c_str(), c.password.c_str());
        VaneProxy::ProxyClient client;
        client.SetInfo(&s.server, &s.target, &s.auth);
        const Connections seen = s.proxy.connections();
        if (c.granted == nullptr) {
            // Every refusal, whatever its cause, comes out of Connect as PROXY_RESULT_IO_FAILED.
            EXPECT_EQ(PROXY_RESULT_IO_FAILED, client.Connect());
            continue;
        }
        ASSERT_EQ(0, client.Connect());
        // Handover gives the tunnel socket to the test, which closes it at the end of the case.
        const int sock = client.Handover();
        ASSERT_GE(sock, 0);
        EXPECT_TRUE(echoes(sock));
        const Connections all = s.proxy.connections();
        // An explicit type makes exactly one connection to the proxy.
        ASSERT_EQ(1u, all.size());
        // When the granted scheme differs, the rejection text the double recorded is printed.
        EXPECT_EQ(c.granted, all[0].granted) << all[0].rejection;
        close(sock);
    }
}

// Basic credentials are clear text: a proxy that does not offer Basic must
// never see them, and one that does sees them only after it asked.
TEST(ProxyTunnel, BasicCredentialsGoOnlyToAProxyThatAsks) {
    // Runs once against a proxy that accepts Basic and both NTLM versions, and once against one
    // that accepts only the two NTLM versions.
    for (bool offersBasic : {false, true}) {
        Rig s(office(false, offersBasic, true, true), PROXY_AUTH_TYPE_BASIC);
        VaneProxy::ProxyClient client;
        client.SetInfo(&s.server, &s.target, &s.auth);
        EXPECT_EQ(offersBasic ? 0 : -1, client.Connect());
        const Connections all = s.proxy.connections();
        ASSERT_EQ(1u, all.size());
        // When Basic is offered, the double received two requests on one connection: a bare
        // CONNECT, then the authenticated one. Otherwise it received only the bare request, after
        // which the client gave up.
        ASSERT_EQ(offersBasic ? 2u : 1u, all[0].requests.size());
        // Whatever the proxy offers, the first request never carries a Proxy-Authorization header.
        EXPECT_EQ(std::string::npos, all[0].requests[0].find("Proxy-Authorization"));
    }
}

TEST(ProxyTunnel, AutomaticModeKeepsOneTunnelAndClosesTheOthers) {
    // Automatic mode against a proxy that refuses the bare request but accepts Basic, NTLMv1 and
    // NTLMv2.
    Rig s(office(false, true, true, true), PROXY_AUTH_TYPE_AUTO);
    VaneProxy::ProxyClient client;
    client.SetInfo(&s.server, &s.target, &s.auth);
    ASSERT_EQ(0, client.Connect());
    const int sock = client.Handover();
    ASSERT_GE(sock, 0);

    // Four attempts; the one without credentials was refused, the three
    // authenticated tunnels were made, and all but one are closed again.
    ASSERT_TRUE(
        s.proxy.waitUntil([](const Connections &all) { return closedCount(all) == 3; }, kWait));
    const Connections all = s.proxy.connections();
    ASSERT_EQ(4u, all.size());
    std::vector<std::string> granted;
    std::string open;
    // The order of the connection list is not relied on: the granted schemes are sorted, and the
    // single connection still open names the kept tunnel.
    for (const auto &c : all) {
        if (!c.granted.empty()) {
            granted.push_back(c.granted);
        }
        if (!c.closedByClient) {
            open = c.granted;
        }
    }
    std::sort(granted.begin(), granted.end());
    EXPECT_EQ((std::vector<std::string>{"Basic", "NTLMv1", "NTLMv2"}), granted);
    EXPECT_EQ("Basic", open) << "the fixed order prefers Basic over NTLM";
    EXPECT_TRUE(echoes(sock));
    close(sock);
}

TEST(ProxyTunnel, AutomaticModePrefersNoAuthentication) {
    // With every scheme accepted, all four attempts succeed. The kept one is the attempt without
    // credentials, whose single request has no Proxy-Authorization, and the other three are
    // closed.
    Rig s(office(true, true, true, true), PROXY_AUTH_TYPE_AUTO);
    VaneProxy::ProxyClient client;
    client.SetInfo(&s.server, &s.target, &s.auth);
    ASSERT_EQ(0, client.Connect());
    const int sock = client.Handover();
    ASSERT_TRUE(
        s.proxy.waitUntil([](const Connections &all) { return closedCount(all) == 3; }, kWait));
    for (const auto &c : s.proxy.connections()) {
        if (!c.closedByClient) {
            ASSERT_EQ(1u, c.requests.size());
            EXPECT_EQ(std::string::npos, c.requests[0].find("Proxy-Authorization"));
        }
    }
    EXPECT_TRUE(echoes(sock));
    close(sock);
}

TEST(ProxyTunnel, RefusingProxyFailsEveryHandshake) {
    // A proxy that answers 403 to every request makes each type fail. Type 4 is the automatic
    // mode, so only it makes four attempts, and every attempt's connection must end up closed by
    // the client.
    ProxyDoubleOptions forbidden = office(true, true, true, true);
    forbidden.refuseStatus = 403;
    for (int type = 0; type <= 4; ++type) {
        SCOPED_TRACE(type);
        Rig s(forbidden, type);
        {
            VaneProxy::ProxyClient client;
            client.SetInfo(&s.server, &s.target, &s.auth);
            EXPECT_EQ(PROXY_RESULT_IO_FAILED, client.Connect());
        } // a failed attempt's socket goes with its client
        const size_t attempts = type == 4 ? 4 : 1;
        EXPECT_TRUE(s.proxy.waitUntil(
            [&](const Connections &all) {
                return all.size() == attempts && closedCount(all) == attempts;
            },
            kWait));
    }
}

TEST(ProxyTunnel, BadSettingsFailBeforeConnecting) {
    // The first six cases must fail without the double recording any connection, so these settings
    // are rejected before a socket is opened. The out-of-range type 7 is checked only for failure.
    Rig s(office(true, false, false, false), PROXY_AUTH_TYPE_NONE);
    PROXY_SERVER_INFO noPort{"127.0.0.1", 0};
    PROXY_SERVER_INFO noHost{"", s.proxy.port()};
    PROXY_TARGET_INFO noTargetPort{"127.0.0.1", 0};
    PROXY_TARGET_INFO noTargetHost{nullptr, 5510};
    struct Case {
        const PROXY_SERVER_INFO *server;
        const PROXY_TARGET_INFO *target;
    } cases[] = {
        {nullptr, &s.target}, {&noHost, &s.target},       {&noPort, &s.target},
        {&s.server, nullptr}, {&s.server, &noTargetHost}, {&s.server, &noTargetPort},
    };
    for (const Case &c : cases) {
        VaneProxy::ProxyClient client;
        client.SetInfo(c.server, c.target, &s.auth);
        EXPECT_EQ(PROXY_RESULT_IO_FAILED, client.Connect());
    }
    EXPECT_TRUE(s.proxy.connections().empty());

    PROXY_AUTH_INFO badType = s.auth;
    badType.auth_type = static_cast<PROXY_AUTH_TYPE>(7);
    VaneProxy::ProxyClient client;
    client.SetInfo(&s.server, &s.target, &badType);
    EXPECT_EQ(PROXY_RESULT_IO_FAILED, client.Connect());
}

TEST(ProxyTunnel, ProxyThatIsNotListening) {
    uint16_t port = 0;
    // Binding a loopback listener and closing it at once yields a port with nothing behind it, so
    // the connect is refused; the target is never reached.
    const int sock = vanetest::listenLoopback(&port);
    close(sock); // nothing listens there any more
    PROXY_SERVER_INFO server{"127.0.0.1", port};
    PROXY_TARGET_INFO target{"127.0.0.1", 5510};
    PROXY_AUTH_INFO auth;
    VaneProxy::ProxyClient client;
    client.SetInfo(&server, &target, &auth);
    EXPECT_EQ(PROXY_RESULT_IO_FAILED, client.Connect());
}

TEST(ProxyTunnel, SecondConnectClosesTheFirstTunnel) {
    // A second Connect on the same client opens a new tunnel and closes the first, in connection
    // order; Close then ends the second.
    Rig s(office(true, false, false, false), PROXY_AUTH_TYPE_NONE);
    VaneProxy::ProxyClient client;
    client.SetInfo(&s.server, &s.target, &s.auth);
    ASSERT_EQ(0, client.Connect());
    ASSERT_EQ(0, client.Connect());
    EXPECT_TRUE(s.proxy.waitUntil(
        [](const Connections &all) {
            return all.size() == 2 && all[0].closedByClient && !all[1].closedByClient;
        },
        kWait));
    client.Close();
    EXPECT_TRUE(
        s.proxy.waitUntil([](const Connections &all) { return closedCount(all) == 2; }, kWait));
}

TEST(ProxyTunnelEntry, OpensAndClosesPlainTunnels) {
    {
        // In automatic mode against a proxy that refuses the bare request, four attempts are made.
        // All four are closed once VANEProxyTunnelClose has closed the returned socket.
        Rig s(office(false, true, true, true), PROXY_AUTH_TYPE_AUTO);
        const int sock = VANEProxyTunnelOpen(&s.server, &s.target, &s.auth);
        ASSERT_GE(sock, 0);
        EXPECT_TRUE(echoes(sock));
        VANEProxyTunnelClose(sock);
        EXPECT_TRUE(s.proxy.waitUntil(
            [](const Connections &all) { return all.size() == 4 && closedCount(all) == 4; },
            kWait));
    }
    {
        Rig s(office(false, false, true, false), PROXY_AUTH_TYPE_NTLMV1);
        const int sock = VANEProxyTunnelOpen(&s.server, &s.target, &s.auth);
        ASSERT_GE(sock, 0);
        EXPECT_TRUE(echoes(sock));
        VANEProxyTunnelClose(sock);
    }
    {
        Rig s(office(false, true, false, false), PROXY_AUTH_TYPE_NTLMV2);
        // A scheme the proxy does not offer gives PROXY_RESULT_AUTH_REFUSED, while a null domain
        // or a null server record gives PROXY_RESULT_BAD_PARAMETER.
        EXPECT_EQ(PROXY_RESULT_AUTH_REFUSED, VANEProxyTunnelOpen(&s.server, &s.target, &s.auth));
        PROXY_AUTH_INFO noDomain = s.auth;
        noDomain.domain = nullptr;
        EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, VANEProxyTunnelOpen(&s.server, &s.target, &noDomain));
        EXPECT_EQ(PROXY_RESULT_BAD_PARAMETER, VANEProxyTunnelOpen(nullptr, &s.target, &s.auth));
    }
}

// Every line the tunnel library writes, at every level, while each handshake
// authenticates for real: neither the password nor any Proxy-Authorization
// value that went to the proxy may show up in the log.
TEST(ProxyTunnel, CredentialsNeverReachTheLog) {
    vanetest::TempDir dir;
    const std::string path = dir.file("log.txt");
    // Sends the log output to one file in a temporary directory, which is read back at the end.
    ASSERT_EQ(0, Logger::Initialize(Logger::TYPE_FILE, path, "", "", 9, 1));
    // Debug level for the proxy component, so lines of every level are written.
    Logger::SetCompLevel("DEFAULT", "proxy_debug", Logger::LEVEL_DEBUG);

    std::vector<std::string> authorizations;
    // Keeps only the token after the scheme. For the header line Proxy-Authorization: Basic abc,
    // at + 21 points at Basic, and the next space ends the scheme. value then indexes abc, which
    // is stored up to the CRLF. The name match is case-sensitive and relies on the casing the
    // client sends.
    auto collect = [&](const ProxyDouble &proxy) {
        for (const auto &c : proxy.connections()) {
            for (const std::string &request : c.requests) {
                const size_t at = request.find("Proxy-Authorization: ");
                if (at != std::string::npos) {
                    const size_t value = request.find(' ', at + 21) + 1;
                    authorizations.push_back(
                        request.substr(value, request.find("\r\n", value) - value));
                }
            }
        }
    };
    // Each proxy takes one scheme, so every attempt of the automatic mode goes
    // as far as it can; the plain entry logs the credential record as well.
    const ProxyDoubleOptions proxies[] = {office(false, true, false, false),
                                          office(false, false, true, false),
                                          office(false, false, false, true)};
    // For each single-scheme proxy, automatic mode runs once through ProxyClient and once through
    // the plain entry, each against a fresh Rig. The tokens each double received are collected
    // before its Rig goes away.
    for (const ProxyDoubleOptions &options : proxies) {
        {
            Rig s(options, PROXY_AUTH_TYPE_AUTO);
            VaneProxy::ProxyClient client;
            client.SetInfo(&s.server, &s.target, &s.auth);
            EXPECT_EQ(0, client.Connect());
            client.Close();
            collect(s.proxy);
        }
        {
            Rig s(options, PROXY_AUTH_TYPE_AUTO);
            const int sock = VANEProxyTunnelOpen(&s.server, &s.target, &s.auth);
            EXPECT_GE(sock, 0);
            VANEProxyTunnelClose(sock);
            collect(s.proxy);
        }
    }
    // Ends file logging before the file is read back.
    Logger::Destroy("DEFAULT");

    std::string basic;
    const std::string pair = "alice:Sesame-42";
    // The expected Basic token is the Base64 encoding of user:password.
    ASSERT_EQ(0,
              ToBase64(&basic, reinterpret_cast<const unsigned char *>(pair.data()), pair.size()));
    // Basic and both NTLM messages went out, from both entries.
    EXPECT_EQ(2, std::count(authorizations.begin(), authorizations.end(), basic));
    // Exactly one Basic token per entry reached the Basic proxy. The lower bound adds at least two
    // NTLM messages for each of the two NTLM proxies and each of the two entries. More can come
    // from the attempt of the other NTLM version.
    EXPECT_GE(authorizations.size(), 2u + 2 * 2 * 2);

    const std::string log = vanetest::readFile(path);
    // The masked header forms prove that header lines were logged, so the checks for absence below
    // are not met merely by an empty log.
    EXPECT_NE(std::string::npos, log.find("Proxy-Authorization: Basic <hidden>")) << log;
    EXPECT_NE(std::string::npos, log.find("Proxy-Authorization: NTLM <hidden>")) << log;
    EXPECT_NE(std::string::npos, log.find("UserName:alice")) << "info lines were written";
    // Neither the password nor any token the proxies received may appear anywhere in the file.
    EXPECT_EQ(std::string::npos, log.find("Sesame-42"));
    for (const std::string &value : authorizations) {
        EXPECT_EQ(std::string::npos, log.find(value)) << value;
    }
}

// A proxy that takes the request and never answers: every attempt of the
// automatic mode gives up at its handshake's deadline of 10 s, before the six
// silent waits of two seconds would have run out.
TEST(ProxyTunnel, SilentProxyTimesOut) {
    ProxyDoubleOptions silent = office(true, true, true, true);
    // Every attempt's request is taken but never answered.
    silent.silent = true;
    Rig s(silent, PROXY_AUTH_TYPE_AUTO);
    VaneProxy::ProxyClient client;
    client.SetInfo(&s.server, &s.target, &s.auth);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PROXY_RESULT_IO_FAILED, client.Connect());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 100 ms for rounding of the 10 s deadline. The upper bound holds only
    // if the four attempts wait at the same time; one after another they would take about 40 s.
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::milliseconds(11500)) << "the attempts wait side by side";
    // Each of the four attempt sockets is closed after its timeout.
    EXPECT_TRUE(s.proxy.waitUntil(
        [](const Connections &all) { return all.size() == 4 && closedCount(all) == 4; }, kWait));
}

} // namespace
