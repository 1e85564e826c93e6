/*
 * Integration tests that run ProtocolClient requests against a local server double using generated
 * test certificates. Each request is wrapped by ProtocolFactory with a token and qv_id, then sent
 * through a fresh ProtocolClient over a given Connection. The server double journals every request
 * with its socket index and whether it arrived over TLS. The tests use that journal to check the
 * encrypt_channel handshake before TLS, socket reuse driven by the alive value, pool limits under
 * concurrency, certificate and pin checks, and proxy tunnelling. They also check that a failed
 * exchange never leaves its socket for reuse and that the token stays out of the log.
 */
#include "lib/connection/protocol_client.h"

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pstream.h"
#include "testing/proxy/proxy_double.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

using vanetest::ServerDouble;

// Distinctive so the log test can search the file for it.
const char kToken[] = "session-token-4f1c";

class ProtocolClientTest : public ::testing::Test {
protected:
    // The CA path is a global channel setting that some cases switch to another CA, so every test
    // starts from the test CA again.
    void SetUp() override { Channel::SetVerifyCAPath(m_certs.caFile); }
    void TearDown() override { ConnectionManager::getInstance().clearConnectionInfo(); }

    ConnectionInfo link(const std::string &serverName = "backup.test:5510") const {
        ConnectionInfo info;
        info.server_name = serverName;
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.token = kToken;
        return info;
    }

    // Every call builds the same envelope with kToken and qv id "qv-1", and a new client and
    // stream each time, so only the Connection's pool carries over between requests; the abort
    // flag stays null unless a test passes one.
    static int request(const Connection &connection, const std::string &action, PObject &answer,
                       int *abortFlag = nullptr) {
        PObject request;
        request["action"] = action;
        ProtocolFactory envelope;
        envelope.SetToken(kToken);
        envelope.SetQvId("qv-1");
        envelope.BuildProtocol(request);
        PStream stream;
        ProtocolClient client(stream, connection);
        client.SetAbortFlag(abortFlag);
        return client.Request(request, answer, 10);
    }

    // Keeps the journal's order, so index 0 is the first matching request.
    std::vector<ServerDouble::Received> received(const std::string &action) const {
        std::vector<ServerDouble::Received> found;
        for (const auto &entry : m_server.journal()) {
            if (entry.request["action"].asString() == action) {
                found.push_back(entry);
            }
        }
        return found;
    }

    // Declaration order matters: the certificates are written into m_dir, and the server double
    // loads those files, so these three members must stay in this order.
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test", "::1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

TEST_F(ProtocolClientTest, EncryptedRequestCarriesTheEnvelopeOverTlsOnTheSameSocket) {
    const Connection encrypted(link(), ProxyInfo(), true, 10);
    PObject answer;
    ASSERT_EQ(request(encrypted, "query_server_info", answer), 0);
    EXPECT_EQ(answer["qv_id"].asString(), "server-double");
    // The server offers TLS 1.3 as well; the agent speaks 1.2 only.
    ASSERT_EQ(m_server.connections().size(), 1u);
    EXPECT_EQ(m_server.connections()[0].tlsVersion, "TLSv1.2");

    // The journal holds the encrypt_channel handshake in plain text, then the query over TLS; the
    // handshake carries the agent version but no token.
    const auto journal = m_server.journal();
    ASSERT_EQ(journal.size(), 2u);
    const PObject &handshake = journal[0].request;
    EXPECT_EQ(handshake["action"].asString(), "encrypt_channel");
    EXPECT_FALSE(journal[0].tls);
    EXPECT_EQ(handshake["agent"]["version"]["major"].asInteger(), 2u);
    EXPECT_EQ(handshake["agent"]["version"]["build"].asString(), "3081");
    EXPECT_FALSE(handshake.hasMember("token"));

    const PObject &query = journal[1].request;
    EXPECT_TRUE(journal[1].tls);
    // Equal connection indexes show TLS was started on the socket that carried the handshake
    // rather than on a new one.
    EXPECT_EQ(journal[1].connection, journal[0].connection);
    EXPECT_EQ(query["agent"]["version"]["minor"].asInteger(), 6u);
    EXPECT_EQ(query["token"].asString(), kToken);
    EXPECT_EQ(query["qv_id"].asString(), "qv-1");
}

// Alive 30 lets the second request reuse the socket, giving one connection and, when encrypted,
// one handshake. Alive 0 makes each request open its own socket, so two of each, and plain links
// never send encrypt_channel.
TEST_F(ProtocolClientTest, AliveDecidesWhetherTheNextRequestReusesTheSocket) {
    const struct {
        bool encrypted;
        unsigned alive;
        size_t connections;
        size_t handshakes;
    } cases[] = {
        {true, 30, 1, 1},
        {true, 0, 2, 2},
        {false, 30, 1, 0},
        {false, 0, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "encrypted " << c.encrypted << " alive " << c.alive);
        // Each case gets its own server so its connection and journal counts start from zero.
        ServerDouble server(m_certs.certFile, m_certs.keyFile);
        server.setDefaultAlive(c.alive);
        ConnectionInfo info = link();
        info.server_port = server.port();
        const Connection connection(info, ProxyInfo(), c.encrypted, 10);
        for (int i = 0; i < 2; ++i) {
            PObject answer;
            ASSERT_EQ(request(connection, "heart_beat", answer), 0);
            EXPECT_EQ(answer["alive"].asUInt32(), c.alive);
        }
        ASSERT_EQ(server.connections().size(), c.connections);
        size_t handshakes = 0;
        for (const auto &entry : server.journal()) {
            handshakes += entry.request["action"].asString() == "encrypt_channel";
        }
        EXPECT_EQ(handshakes, c.handshakes);
        if (c.alive == 0) {
            // The agent closed each socket after its answer.
            EXPECT_TRUE(server.waitUntil([&] {
                const auto all = server.connections();
                return all[0].closed && all[1].closed;
            }));
        } else {
            // With a non-zero alive, the agent keeps the socket open after the answer.
            EXPECT_FALSE(server.connections()[0].peerClosed);
        }
    }
}

// The server sends two keep-alives before the long_poll answer, and Request returns only the real
// answer, with a null alive member added.
TEST_F(ProtocolClientTest, KeepAlivesAreSwallowedAndErrorAnswersAreNotFailures) {
    ServerDouble::Reply reply;
    reply.keepAlives = 2;
    reply.answer["result"] = "done";
    m_server.setReply("long_poll", reply);
    // An error answer is still status 0: the error object comes back in the answer for the caller
    // to read.
    reply.answer = ServerDouble::errorAnswer(3, "no such task");
    m_server.setReply("get_task", reply);

    const Connection plaintext(link(), ProxyInfo(), false, 5);
    PObject answer;
    ASSERT_EQ(request(plaintext, "long_poll", answer), 0);
    EXPECT_EQ(answer.toString(), "{\"alive\": null, \"result\": \"done\"}");

    PObject error;
    ASSERT_EQ(request(plaintext, "get_task", error), 0);
    EXPECT_EQ(error["error"]["code"].asInteger(), 3u);
    EXPECT_FALSE(error.hasMember("type"));
}

// `total` concurrent requests over a link of `capacity` channels: the server
// holds each request until released, so only `capacity` can be in flight.
TEST_F(ProtocolClientTest, ConcurrentRequestsNeverUseMoreChannelsThanThePoolHolds) {
    const struct {
        bool encrypted;
        size_t total;
        size_t capacity;
    } cases[] = {{true, 11, 10}, {false, 6, 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.encrypted ? "encrypted" : "plaintext");
        ServerDouble server(m_certs.certFile, m_certs.keyFile);
        // Alive 60 keeps sockets for reuse, and held backup requests keep each channel busy until
        // released.
        server.setDefaultAlive(60);
        server.holdRequests("backup");
        ConnectionInfo info = link();
        info.server_port = server.port();
        // Every thread takes its handle from the manager, so all threads of one case share a
        // single pool.
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());

        auto held = [&] {
            size_t count = 0;
            for (const auto &entry : server.journal()) {
                count += entry.request["action"].asString() == "backup";
            }
            return count;
        };
        // 99 marks a thread that never stored its result, which the final check would catch.
        std::vector<int> results(c.total, 99);
        std::vector<std::thread> clients;
        for (size_t i = 0; i < c.total; ++i) {
            clients.emplace_back([&, i] {
                const Connection connection =
                    c.encrypted ? ConnectionManager::getInstance().getEncryptedConnection()
                                : ConnectionManager::getInstance().getPlaintextConnection();
                PObject answer;
                results[i] = request(connection, "backup", answer);
            });
        }
        // Exactly capacity requests reach the server while the extra one waits in pop.
        ASSERT_TRUE(server.waitUntil([&] { return server.heldCount() == c.capacity; }));
        EXPECT_EQ(held(), c.capacity);

        // One answer frees one channel; the waiting request takes its socket.
        server.release(1);
        // The last request reaches the server only after one answer freed a channel.
        ASSERT_TRUE(server.waitUntil([&] { return held() == c.total; }));
        server.release(c.total);
        for (std::thread &client : clients) {
            client.join();
        }
        for (int result : results) {
            EXPECT_EQ(result, 0);
        }
        // The socket count equals the capacity, so the extra request reused a freed socket instead
        // of opening one.
        EXPECT_EQ(server.connections().size(), c.capacity);
        for (const auto &entry : server.journal()) {
            // Only backup requests travel over TLS; the encrypt_channel handshakes of encrypted
            // links arrive in plain text, and plaintext links carry nothing over TLS.
            EXPECT_EQ(entry.tls, c.encrypted && entry.request["action"].asString() == "backup");
        }
        // Clearing here as well resets the manager between the two loop cases, not only at
        // TearDown.
        ConnectionManager::getInstance().clearConnectionInfo();
    }
}

// Each case sets the CA, server name, untrust flag and pin, then compares the raw result code and
// error detail. The server name may be a bare host, a host with port, or an IPv6 literal with or
// without brackets and port.
TEST_F(ProtocolClientTest, CertificateChecksFollowTheLinkSettings) {
    const struct {
        const char *name;
        const char *serverName;
        bool otherCa;
        bool allowUntrust;
        std::string pinned;
        int result;
        const char *detail;
    } cases[] = {
        {"host name differs", "other.test:5510", false, false, "", -50,
         "{\"error\": {\"hostname\": \"other.test\", \"subject\": \"backup.test\"}}"},
        {"unknown authority", "backup.test:5510", true, false, "", -24,
         "{\"error\": {\"hostname\": \"backup.test\", \"subject\": \"backup.test\"}}"},
        {"pin differs", "backup.test:5510", true, true, "00:11", -25, ""},
        {"pin matches", "backup.test:5510", true, true, m_certs.signature, 0, ""},
        {"no server name", "", true, false, "", 0, ""},
        {"host name", "backup.test", false, false, "", 0, ""},
        {"IPv6 literal", "::1", false, false, "", 0, ""},
        {"IPv6 literal with port", "[::1]:5510", false, false, "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Channel::SetVerifyCAPath(c.otherCa ? m_certs.otherCaFile : m_certs.caFile);
        ConnectionInfo info = link(c.serverName);
        info.ssl_allow_untrust = c.allowUntrust;
        info.ssl_signature = c.pinned;
        const Connection encrypted(info, ProxyInfo(), true, 10);

        PObject request;
        request["action"] = "query_server_info";
        PObject answer;
        PStream stream;
        ProtocolClient client(stream, encrypted);
        EXPECT_EQ(client.Request(request, answer, 10), c.result);
        // Only the host-name and authority failures carry a detail naming the host and the
        // certificate subject; every other case leaves it null.
        EXPECT_EQ(client.GetLastErrorDetail().isNull() ? ""
                                                       : client.GetLastErrorDetail().toString(),
                  c.detail);
        std::string signature;
        client.GetSSLSignature(signature);
        // The certificate signature is reported only when the request succeeded, and it is empty
        // after any failure.
        EXPECT_EQ(signature, c.result == 0 ? m_certs.signature : "");
    }
}

// A pin stored by an older release (the signature text alone) is bound to the
// digest of the first certificate that matched it, handed to the pin store at
// once; from then on only that very certificate is accepted, also on copies
// of the link taken before, and a forgery carrying the pinned signature bytes
// with another key is refused. Had the forgery come first, it would have bound
// the pin and the genuine certificate would be refused: the window is that one
// connection.
TEST_F(ProtocolClientTest, AnOlderPinIsBoundToTheFirstCertificateThatMatchesIt) {
    Channel::SetVerifyCAPath(m_certs.otherCaFile);
    ConnectionInfo info = link("backup.test:5510");
    info.ssl_allow_untrust = true;
    info.ssl_signature = m_certs.signature;
    std::vector<std::pair<std::string, std::string>> stored;
    ConnectionManager &manager = ConnectionManager::getInstance();
    // The callback records each signature and digest pair it is handed; it captures a local
    // vector, which is why the test sets the store back to null at the end.
    manager.setPinStore([&stored](const std::string &signature, const std::string &digest) {
        stored.emplace_back(signature, digest);
    });
    PObject request;
    request["action"] = "query_server_info";
    // Runs one query through a fresh client and, when asked, hands back the certificate digest
    // that client saw.
    const auto ask = [&](const Connection &connection, std::string *digest = nullptr) {
        PObject answer;
        PStream stream;
        ProtocolClient client(stream, connection);
        const int result = client.Request(request, answer, 10);
        if (digest != nullptr) {
            *digest = client.GetSSLCertificateDigest();
        }
        return result;
    };
    const struct {
        const char *name;
        std::string first;
        std::string firstKey;
        std::string then;
        std::string thenKey;
    } cases[] = {
        {"the genuine certificate first", m_certs.certFile, m_certs.keyFile, m_certs.forgedCertFile,
         m_certs.forgedKeyFile},
        {"the forgery first", m_certs.forgedCertFile, m_certs.forgedKeyFile, m_certs.certFile,
         m_certs.keyFile},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        stored.clear();
        manager.setConnectionInfo(info, ProxyInfo());
        // Copied before the pin is bound, as a request already under way holds it.
        const Connection early = manager.getEncryptedConnection();
        m_server.switchCertificate(c.first, c.firstKey);
        std::string digest;
        ASSERT_EQ(ask(manager.getEncryptedConnection(), &digest), 0);
        // The digest is 64 characters, the length of a hex SHA-256 digest, and the same value goes
        // to the pin store and into the manager's ssl_certificate_sha256.
        ASSERT_EQ(digest.size(), 64u);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].first, m_certs.signature);
        EXPECT_EQ(stored[0].second, digest);
        ConnectionInfo learned;
        ProxyInfo proxy;
        manager.getConnectionInfo(learned, proxy);
        EXPECT_EQ(learned.ssl_certificate_sha256, digest);

        m_server.switchCertificate(c.then, c.thenKey);
        // Once bound, the other certificate fails with CERTIFICATE_CHANGED on the manager's link,
        // on the copy taken earlier, and on a link built from settings that hold only the pin.
        EXPECT_EQ(ask(manager.getEncryptedConnection()), ChannelStatus::CERTIFICATE_CHANGED);
        EXPECT_EQ(ask(early), ChannelStatus::CERTIFICATE_CHANGED);
        EXPECT_EQ(ask(Connection(info, ProxyInfo(), true, 10)), ChannelStatus::CERTIFICATE_CHANGED)
            << "a link made from the bare pin again";
        m_server.switchCertificate(c.first, c.firstKey);
        // The bound certificate still passes on the early copy, and the store was called only once
        // across all these requests.
        EXPECT_EQ(ask(early), 0);
        EXPECT_EQ(stored.size(), 1u) << "bound once";
        manager.clearConnectionInfo();
    }
    // Dropping the callback keeps later tests from writing into this test's destroyed vector.
    manager.setPinStore(nullptr);
}

// A server's code must never read as a refused certificate (which would show
// the user a certificate detail) nor as an interruption.
TEST_F(ProtocolClientTest, RefusedEncryptionIsAServerErrorWhateverTheServersCode) {
    // The codes mix positive and negative values, some equal to the certificate failure codes
    // above. Each refusal of encrypt_channel must come back as SERVER_ERROR with no error detail.
    for (const int serverCode : {24, 25, 35, 50, -24, -50, -1, 7}) {
        SCOPED_TRACE(serverCode);
        m_server.refuseEncryption(serverCode, "refused");
        const Connection encrypted(link(), ProxyInfo(), true, 10);
        PObject request;
        request["action"] = "query_server_info";
        PObject answer;
        PStream stream;
        ProtocolClient client(stream, encrypted);
        EXPECT_EQ(client.Request(request, answer, 10), ChannelStatus::SERVER_ERROR);
        EXPECT_TRUE(client.GetLastErrorDetail().isNull()) << client.GetLastErrorDetail().toString();
    }
    // The query never reached the server for any of the codes, so each refusal ended the request
    // before it was sent.
    EXPECT_TRUE(received("query_server_info").empty());
}

// A map answer without alive gets a null alive member added, while an answer that is a plain
// string comes back unchanged.
TEST_F(ProtocolClientTest, AMapAnswerWithoutAliveReadsBackAliveNull) {
    ServerDouble::Reply text;
    text.answer = PObject("just text");
    m_server.setReply("text", text);
    const Connection plaintext(link(), ProxyInfo(), false, 1);

    PObject answer;
    ASSERT_EQ(request(plaintext, "query_server_info", answer), 0);
    ASSERT_TRUE(answer.hasMember("alive"));
    EXPECT_TRUE(answer["alive"].isNull());
    EXPECT_EQ(answer["qv_id"].asString(), "server-double");

    PObject other;
    ASSERT_EQ(request(plaintext, "text", other), 0);
    EXPECT_EQ(other.toString(), "\"just text\"") << "an answer that is no map stays whole";
}

// With one slot and alive 60, the warm_up socket would be reused by every later request unless a
// failure discards it.
TEST_F(ProtocolClientTest, AFailedExchangeNeverLeavesItsSocketToTheNextRequest) {
    m_server.setDefaultAlive(60);
    ServerDouble::Reply cut;
    cut.answer["zz"] = "the part that never arrives";
    cut.alive = 60;
    cut.cutAfter = 20; // "alive" (sorted first) arrives, the rest does not
    m_server.setReply("cut", cut);

    const Connection plaintext(link(), ProxyInfo(), false, 1);
    PObject answer;
    ASSERT_EQ(request(plaintext, "warm_up", answer), 0);
    ASSERT_EQ(m_server.connections().size(), 1u);

    answer.clear();
    // The cut exchange fails with IO_ERROR, yet the answer keeps the alive value read before the
    // cut.
    EXPECT_EQ(request(plaintext, "cut", answer), ChannelStatus::IO_ERROR);
    EXPECT_EQ(answer["alive"].asUInt32(), 60u) << "the cut answer did carry alive";

    // An abort flag set before the send: the reused socket fails with -1.
    int abort = 1;
    answer.clear();
    // This warm_up opens the socket the next request reuses; `before` counts the sockets so far,
    // so that socket sits at index before - 1.
    ASSERT_EQ(request(plaintext, "warm_up", answer), 0);
    const size_t before = m_server.connections().size();
    // The preset abort returns -1, closes the reused socket and sends nothing to the server.
    EXPECT_EQ(request(plaintext, "aborted", answer, &abort), -1);
    EXPECT_TRUE(m_server.waitUntil([&] { return m_server.connections()[before - 1].closed; }));

    answer.clear();
    ASSERT_EQ(request(plaintext, "after", answer), 0);
    const auto after = received("after");
    ASSERT_EQ(after.size(), 1u);
    // The after request arrives on socket index `before`, a new socket, because the aborted socket
    // was not kept for reuse.
    EXPECT_EQ(after[0].connection, before);
    EXPECT_TRUE(received("aborted").empty());
}

// The proxy double accepts no authentication, and alive 30 keeps the tunnelled socket, so two
// encrypted requests share one proxy connection and both queries reach the server over TLS.
TEST_F(ProtocolClientTest, EncryptedLinkThroughTheHttpProxy) {
    vanetest::ProxyDoubleOptions options;
    options.acceptNone = true;
    vanetest::ProxyDouble proxy(options);
    ProxyInfo viaProxy;
    viaProxy.use_proxy = true;
    viaProxy.proxy_ip = "127.0.0.1";
    viaProxy.proxy_port = proxy.port();
    viaProxy.auth_type = ProxyInfo::AUTH_NONE;
    m_server.setDefaultAlive(30);

    const Connection encrypted(link(), viaProxy, true, 10);
    for (int i = 0; i < 2; ++i) {
        PObject answer;
        ASSERT_EQ(request(encrypted, "query_server_info", answer), 0);
    }
    EXPECT_EQ(proxy.connections().size(), 1u) << "the tunnel is reused with its socket";
    const auto queries = received("query_server_info");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_TRUE(queries[0].tls && queries[1].tls);
}

// The backup job's way: one borrowed channel for many exchanges.
TEST_F(ProtocolClientTest, StatLevelExchangesOnOneBorrowedChannel) {
    // One keep-alive precedes each write_block answer, and RecvResponse must skip it.
    ServerDouble::Reply reply;
    reply.keepAlives = 1;
    reply.answer["ok"] = 1;
    reply.alive = 30;
    m_server.setReply("write_block", reply);

    // A one-slot pool, so the stat borrowed below must go back before anything else can borrow.
    Connection encrypted(link(), ProxyInfo(), true, 1);
    PStream stream;
    ProtocolClient client(stream, encrypted);
    Connection::ChannelStat stat = encrypted.pop();
    // The borrowed channel is prepared once, and the three send and receive pairs then reuse it,
    // so the server sees a single socket.
    ASSERT_EQ(client.PrepareChannelStat(stat), 0);
    for (int i = 0; i < 3; ++i) {
        PObject request;
        request["action"] = "write_block";
        PObject answer;
        ASSERT_EQ(client.SendRequest(stat, request, 10, 1 << 20), 0);
        ASSERT_EQ(client.RecvResponse(stat, answer, 10), 0);
        EXPECT_EQ(answer["ok"].asInteger(), 1u);
    }
    EXPECT_EQ(m_server.connections().size(), 1u);
    EXPECT_EQ(received("write_block").size(), 3u);
    stat.setExpired();
    encrypted.push(stat);

    // A failed reconnect gives the slot back itself: the next borrower of this
    // one-slot pool is not left waiting.
    ConnectionInfo nowhere = link();
    {
        // The server double is destroyed at the end of this block, leaving a port that no server
        // double listens on.
        ServerDouble gone;
        nowhere.server_port = gone.port();
    }
    Connection dead(nowhere, ProxyInfo(), true, 1);
    ProtocolClient deadClient(stream, dead);
    Connection::ChannelStat first = dead.pop();
    // The failed prepare returns a negative code and has already pushed the slot back, so the next
    // pop gets the same channel without waiting, and only that second stat is pushed.
    EXPECT_LT(deadClient.PrepareChannelStat(first), 0);
    Connection::ChannelStat second = dead.pop();
    EXPECT_EQ(second.getChannel(), first.getChannel());
    dead.push(second);
}

// Debug logging is enabled for the client, stream, channel and connection components. Neither the
// token sent nor the renewed token received may appear in what they write.
TEST_F(ProtocolClientTest, TheSessionTokenNeverReachesTheLog) {
    const std::string logFile = m_dir.file("agent.log");
    ASSERT_EQ(Logger::Initialize(Logger::TYPE_FILE, logFile, "", "", 70, 1), 0);
    for (const char *component : {"proto_client_debug", "stream", "channel_debug", "connection"}) {
        Logger::SetCompLevel("DEFAULT", component, 7);
    }
    ServerDouble::Reply reply;
    reply.answer["token"] = "renewed-token-9d2e";
    m_server.setReply("auth", reply);

    const Connection encrypted(link(), ProxyInfo(), true, 10);
    PObject answer;
    EXPECT_EQ(request(encrypted, "auth", answer), 0);
    EXPECT_EQ(answer["token"].asString(), "renewed-token-9d2e");
    Logger::Destroy();

    const std::string log = vanetest::readFile(logFile);
    // Finding "Send Request" proves debug output reached the file, so the absence checks below are
    // meaningful.
    EXPECT_NE(log.find("Send Request"), std::string::npos) << "debug lines were not written";
    EXPECT_EQ(log.find(kToken), std::string::npos) << log;
    EXPECT_EQ(log.find("renewed-token-9d2e"), std::string::npos) << log;
}

} // namespace
