// The finder and its candidate tests against the backup-server and proxy
// doubles, on loopback only.
#include "lib/connection/std/auto_connect_manager.h"
#include "lib/connection/std/connection_finder.h"
#include "lib/connection/std/test_connection_worker.h"
#include "lib/connection/std/tests/poll_clock.h"

#include "core/lib/log/logger.h"
#include "lib/utils/aborter.h"
#include "testing/proxy/echo_server.h"
#include "testing/proxy/proxy_double.h"
#include "testing/server/server_double.h"
#include "testing/support/test_certificates.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

// Counts the occurrences of what in text, overlapping ones included, since each search resumes one
// past the last match.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A loopback port on which nothing listens.
uint16_t closedPort() {
    // listenLoopback fills in the bound port; once the socket is closed, tests to that port get no
    // answer.
    uint16_t port = 0;
    const int sock = vanetest::listenLoopback(&port);
    ::close(sock);
    return port;
}

class FinderAgainstDoubles : public ::testing::Test {
protected:
    void SetUp() override {
        // Certificates for backup.test; the candidate test sets no server name, so that name is
        // never matched.
        m_certs = vanetest::TestCertificates::make(m_dir.path(), "backup.test");
        m_server.reset(new ServerDouble(m_certs.certFile, m_certs.keyFile));
        m_logPath = m_dir.file("log.txt");
        // The finder and workers log to this file at debug level, and several tests read it back
        // to count failures or to look for secrets.
        ASSERT_EQ(0, Logger::Initialize(Logger::TYPE_FILE, m_logPath, "", "", 9, 1));
        Logger::SetCompLevel("DEFAULT", "conn_finder", Logger::LEVEL_DEBUG);
    }
    void TearDown() override { Logger::Destroy(); }

    std::string log() const { return vanetest::readFile(m_logPath); }
    // The action of each request the server double received, in order.
    std::vector<std::string> actions(const ServerDouble &server) const {
        std::vector<std::string> out;
        for (const ServerDouble::Received &r : server.journal()) {
            out.push_back(r.request["action"].asString());
        }
        return out;
    }
    std::unique_ptr<ServerDouble> newServer() {
        return std::unique_ptr<ServerDouble>(new ServerDouble(m_certs.certFile, m_certs.keyFile));
    }

    vanetest::PollClock m_clock;
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs;
    std::unique_ptr<ServerDouble> m_server;
    std::string m_logPath;
};

TEST_F(FinderAgainstDoubles, AddressLiteralAndLocalNameReachTheServer) {
    const std::string port = std::to_string(m_server->port());
    struct Case {
        std::string input;
        ConnectMethod method;
    } cases[] = {
        {"127.0.0.1:" + port, CONNECT_METHOD_WAN}, // loopback is no private range
        {"localhost:" + port, CONNECT_METHOD_DN},  // only the name stage takes a single label
    };
    for (const Case &c : cases) {
        // The server double serves every case, so only journal entries after this mark belong to
        // the current one.
        const size_t before = m_server->journal().size();
        ConnectionFinder finder;
        ConnectionFinder::Connection result;
        ASSERT_EQ(0, finder.FindConnection(c.input, "", result)) << c.input << "\n" << log();
        EXPECT_EQ("127.0.0.1", result.ip);
        EXPECT_EQ(m_server->port(), result.port);
        EXPECT_EQ(c.method, result.method) << c.input;
        EXPECT_EQ(ConnectionFinder::ERR_NONE, finder.GetLastError());
        EXPECT_FALSE(finder.GetProxy().use_proxy);

        // One candidate, one encrypted channel, one query.
        const std::vector<ServerDouble::Received> journal = m_server->journal();
        // Exactly two entries: encrypt_channel in the clear, then query_server_info inside TLS.
        ASSERT_EQ(before + 2, journal.size());
        EXPECT_EQ("encrypt_channel", journal[before].request["action"].asString());
        EXPECT_FALSE(journal[before].tls);
        EXPECT_EQ("query_server_info", journal[before + 1].request["action"].asString());
        EXPECT_TRUE(journal[before + 1].tls);
    }
}

TEST_F(FinderAgainstDoubles, CandidateTestSendsNoSecret) {
    // Even when handed a token: the candidate's certificate is taken unchecked.
    TestConnectionWorker worker("127.0.0.1", m_server->port(), "session-token-7f3a",
                                CONNECT_METHOD_LAN, nullptr);
    // Start runs DoTask as the worker's task, and WaitForTask waits for it to finish.
    worker.Start();
    worker.WaitForTask();
    ASSERT_TRUE(worker.IsSuccess()) << log();
    EXPECT_EQ(static_cast<ConnectMethod>(CONNECT_METHOD_LAN), worker.GetResult().method);
    // Every request the server saw, channel setup included, is searched for the token.
    for (const ServerDouble::Received &r : m_server->journal()) {
        const std::string text = r.request.toString();
        EXPECT_FALSE(r.request.hasMember("token")) << text;
        EXPECT_FALSE(r.request.hasMember("password")) << text;
        EXPECT_FALSE(r.request["_agent"].hasMember("device_uuid")) << text;
        EXPECT_EQ(std::string::npos, text.find("session-token-7f3a"));
    }
    EXPECT_EQ(std::string::npos, log().find("session-token-7f3a"));
}

TEST_F(FinderAgainstDoubles, BetterRankedTestHoldsTheDecisionUntilItFails) {
    std::unique_ptr<ServerDouble> lanServer = newServer();
    // The LAN server keeps its query_server_info requests unanswered until released, so the LAN
    // test stays running.
    lanServer->holdRequests("query_server_info");

    AutoConnectManager manager;
    AutoConnectWorker *lan =
        new TestConnectionWorker("127.0.0.1", lanServer->port(), "", CONNECT_METHOD_LAN, nullptr);
    lan->SetPriority(ConnectionFinder::GetConnectionModeRank(CONNECT_METHOD_LAN));
    AutoConnectWorker *wan =
        new TestConnectionWorker("127.0.0.1", m_server->port(), "", CONNECT_METHOD_WAN, nullptr);
    wan->SetPriority(ConnectionFinder::GetConnectionModeRank(CONNECT_METHOD_WAN));
    // WAN is added first; the manager orders tests by priority, not by insertion.
    manager.AddTest(wan);
    manager.AddTest(lan);

    AutoConnectResult result;
    std::future<int> done =
        std::async(std::launch::async, [&] { return manager.TestConnection(result); });
    // LAN's query is held, and WAN's channel setup and query, two journal entries, have reached
    // the main server.
    ASSERT_TRUE(lanServer->waitUntil([&] { return lanServer->heldCount() == 1; }, 10s));
    ASSERT_TRUE(m_server->waitUntil([&] { return m_server->journal().size() == 2; }, 10s));
    // The WAN answer is in; the search still waits for the LAN test.
    ASSERT_TRUE(m_clock.waitForSleeps(3));
    EXPECT_EQ(std::future_status::timeout, done.wait_for(0s));

    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    // The reply is set before release so that the held request gets the hang-up and the LAN test
    // fails.
    lanServer->setReply("query_server_info", hangUp);
    lanServer->release(1);
    ASSERT_EQ(std::future_status::ready, done.wait_for(20s));
    EXPECT_EQ(0, done.get());
    EXPECT_EQ(m_server->port(), result.port);
    EXPECT_EQ(static_cast<ConnectMethod>(CONNECT_METHOD_WAN), result.method);
}

TEST_F(FinderAgainstDoubles, ProxyTriesEveryAuthTypeThenDirectThenGivesUp) {
    vanetest::ProxyDoubleOptions options;
    // The proxy double accepts every authentication type, so each test carrying credentials is let
    // through.
    options.acceptBasic = true;
    options.acceptNtlmV1 = true;
    options.acceptNtlmV2 = true;
    options.user = "alice";
    options.password = "Sesame-42";
    options.domain = "Corp";

    // With AUTH_AUTO, each of the four types is granted once per proxy stage. With NTLMV2, the
    // Basic test goes out without credentials and counts under "" along with the NONE test, which
    // makes four.
    struct Case {
        ProxyInfo::AuthType configured;
        // What the proxy granted, over the two proxy stages.
        std::map<std::string, int> granted;
    } cases[] = {
        {ProxyInfo::AUTH_AUTO, {{"", 2}, {"Basic", 2}, {"NTLMv1", 2}, {"NTLMv2", 2}}},
        // Set to NTLM, the password never goes out in the clear, not even in a test.
        {ProxyInfo::AUTH_NTLMV2, {{"", 4}, {"NTLMv1", 2}, {"NTLMv2", 2}}},
    };
    for (const Case &c : cases) {
        vanetest::ProxyDouble proxyDouble(options);
        ProxyInfo proxy;
        proxy.use_proxy = true;
        proxy.active_auth = true;
        proxy.proxy_ip = "127.0.0.1";
        proxy.proxy_port = proxyDouble.port();
        proxy.user_name = "alice";
        proxy.password = "Sesame-42";
        proxy.domain = "Corp";
        proxy.host = "mac-mini";
        proxy.auth_type = c.configured;

        // A closed port, so no test can succeed and all four stages run.
        const std::string input = "127.0.0.1:" + std::to_string(closedPort());
        // The log persists across cases, so only the failures this case adds are counted.
        const size_t failuresBefore = count(log(), "Failed to test connection through '127.0.0.1:");
        ConnectionFinder finder;
        finder.SetProxy(proxy);
        ConnectionFinder::Connection result;
        EXPECT_EQ(-1, finder.FindConnection(input, "", result));
        // The first stage had candidates and got no answer, and the later stages leave that error
        // standing.
        EXPECT_EQ(ConnectionFinder::ERR_NO_ANSWER, finder.GetLastError());
        EXPECT_EQ("Failed to connect to server address: " + input, finder.GetLastErrorMessage());
        EXPECT_TRUE(result.ip.empty());

        // Two proxy stages (the literal, then the same address by resolution),
        // each with one test per authentication type; the proxy let each
        // authenticated one through to the closed port.
        std::map<std::string, int> granted;
        for (const vanetest::ProxyDouble::Connection &conn : proxyDouble.connections()) {
            for (const std::string &request : conn.requests) {
                // Each tunnel request asks the proxy for exactly the input address.
                EXPECT_EQ(0u, request.find("CONNECT " + input + " ")) << request;
                if (c.configured != ProxyInfo::AUTH_AUTO) {
                    EXPECT_EQ(std::string::npos, request.find("Basic ")) << request;
                }
            }
            ++granted[conn.granted];
        }
        EXPECT_EQ(c.granted, granted) << "configured " << c.configured;

        // Ten tests in all: the eight through the proxy, then one per direct stage.
        const std::string text = log();
        // Two proxy stages of four tests each, plus one test in each of the two direct stages.
        EXPECT_EQ(failuresBefore + 10,
                  count(text, "Failed to test connection through '127.0.0.1:"));
        // The password never appears in the log.
        EXPECT_EQ(std::string::npos, text.find("Sesame-42"));
    }
}

// Says abort once the server has seen a request: that is, once the first
// stage has had its go.
class AbortAfterFirstContact : public Aborter {
public:
    explicit AbortAfterFirstContact(const ServerDouble &server) : m_server(server) {}
    // StageManager::Go polls this between stages, and each stage's test manager gets it too, so it
    // may also be polled during the first stage.
    bool ShouldAbort() override { return !m_server.journal().empty(); }

private:
    const ServerDouble &m_server;
};

TEST_F(FinderAgainstDoubles, AbortAfterTheFirstStage) {
    // With encryption refused, the first stage gets no answer, so the abort takes effect before
    // the resolver stage.
    m_server->refuseEncryption(-3, "not now");
    AbortAfterFirstContact aborter(*m_server);
    ConnectionFinder finder;
    finder.SetAborter(&aborter);
    ConnectionFinder::Connection result;
    EXPECT_EQ(-1,
              finder.FindConnection("127.0.0.1:" + std::to_string(m_server->port()), "", result));
    EXPECT_EQ(ConnectionFinder::ERR_ABORTED, finder.GetLastError());
    EXPECT_EQ("Interrupted", finder.GetLastErrorMessage());
    EXPECT_EQ(std::vector<std::string>{"encrypt_channel"}, actions(*m_server))
        << "the name stage never ran";
}

} // namespace
