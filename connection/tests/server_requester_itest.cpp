/*
 * Runs ServerRequester against local TLS server doubles that record every request they get. The
 * fixture trusts a test certificate authority, sets a session token and resets the disconnected
 * and abort flags. Each test stores a link to a double in the connection manager and calls the
 * free requestServer forms. The checks cover the envelope added to requests, the per-server qv_id,
 * log levels and masking, and the disconnected flag after transport failures. They also cover the
 * receive folder, time-outs, service aborts, and the retrying form under a fake clock, so pauses
 * are counted instead of waited.
 */
#include "connection/server_requester.h"

#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using vanetest::ServerDouble;

// The session token, which must reach the server but never the log.
const char kToken[] = "tok-8d21-secret";
// Log levels for the capture: the server_requester component at 6.
const char kLevels[] = "server_requester=6\n";

// Restarts the search one character after each hit, so overlapping hits count: "aa" in "aaa"
// counts 2.
size_t countOf(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class ServerRequesterTest : public ::testing::Test {
protected:
    // The test authority becomes the trust store for encrypted links, so the double's certificate
    // for backup.test verifies.
    void SetUp() override {
        Channel::SetVerifyCAPath(m_certs.caFile);
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken(kToken);
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
    }
    // The state is process-wide, so the token and every flag go back for the next test.
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
    }

    // The server name matches the certificate's host while the address stays local; each call
    // replaces the manager's previous link.
    void link(ServerDouble &server, const std::string &qvId) {
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = server.port();
        info.qv_id = qvId;
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
    }

    // Keeps the requests of one action from the double's journal.
    std::vector<PObject> received(const ServerDouble &server, const std::string &action) const {
        std::vector<PObject> found;
        for (const auto &entry : server.journal())
            if (entry.request["action"].asString() == action)
                found.push_back(entry.request);
        return found;
    }

    vanetest::TempDir m_dir;
    // Members are built in declaration order: the folder first, then the certificates written into
    // it, then the double that serves them.
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

TEST_F(ServerRequesterTest, EnvelopeReachesTheServerOnBothLinksAndStaysOnTheCallersRequest) {
    link(m_server, "qv-alpha");
    // Plaintext first, then encrypted, both against the same double.
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        PObject request;
        request["action"] = "get_timezone";
        PObject response;
        // A leftover member that requestServer must drop.
        response["stale"] = 1;
        ASSERT_EQ(requestServer(request, response, encrypted, 10, ""), 0);
        EXPECT_FALSE(response.hasMember("stale"));
        // The envelope is written into the caller's own request object.
        EXPECT_EQ(request["token"].asString(), kToken);
        EXPECT_EQ(request["qv_id"].asString(), "qv-alpha");
        EXPECT_TRUE(request.hasMember("_agent"));
    }
    // Both sends were recorded, one per connection kind.
    const auto sent = received(m_server, "get_timezone");
    ASSERT_EQ(sent.size(), 2u);
    for (const PObject &got : sent) {
        EXPECT_EQ(got["agent"]["version"]["major"].asInteger(), 2u);
        EXPECT_EQ(got["agent"]["version"]["minor"].asInteger(), 6u);
        EXPECT_EQ(got["agent"]["version"]["mini"].asInteger(), 2u);
        EXPECT_EQ(got["agent"]["version"]["build"].asString(), "3081");
        EXPECT_EQ(got["token"].asString(), kToken);
        EXPECT_EQ(got["qv_id"].asString(), "qv-alpha");
        // No device identifier travels with a server request.
        EXPECT_FALSE(got["agent"].hasMember("device_uuid"));
    }
    // Successful answers leave the disconnected flag lowered.
    EXPECT_FALSE(BackupDataManager::getInstance()->isDisconnected());
}

TEST_F(ServerRequesterTest, TwoServersWithTheirOwnIdsEachSeeTheirOwn) {
    ServerDouble second(m_certs.certFile, m_certs.keyFile);
    // The second double reports its own id; each round relinks the manager to one server before
    // sending.
    second.setServerId("qv-beta");
    for (auto *server : {&m_server, &second}) {
        const std::string qvId = server == &m_server ? "qv-alpha" : "qv-beta";
        link(*server, qvId);
        PObject request;
        request["action"] = "heart_beat";
        PObject response;
        ASSERT_EQ(requestServer(request, response, true, 10, ""), 0);
        const auto sent = received(*server, "heart_beat");
        ASSERT_EQ(sent.size(), 1u);
        // Each double saw only its own qv_id.
        EXPECT_EQ(sent[0]["qv_id"].asString(), qvId);
    }
}

TEST_F(ServerRequesterTest, LogLinesMaskTheTokenAndUseDebugForChattyActions) {
    // The capture starts before any request, so every line is seen.
    vanetest::LogCapture log(kLevels);
    link(m_server, "qv-alpha");
    for (const char *action : {"heart_beat", "log_report", "get_task"}) {
        PObject request;
        request["action"] = action;
        // A secret in the content, which must not appear in the log either.
        request["content"]["password"] = "pw-in-content";
        PObject response;
        ASSERT_EQ(requestServer(request, response, false, 10, ""), 0);
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-in-content"), std::string::npos) << text;
    // Level 6 keeps the info lines and leaves the debug ones out.
    EXPECT_NE(text.find("[INFO] server-requester ("), std::string::npos) << text;
    // heart_beat and log_report log at debug, which level 6 hides, so only get_task's pair is
    // counted.
    EXPECT_EQ(countOf(text, "send request '"), 1u) << text;
    EXPECT_EQ(countOf(text, "get response '"), 1u) << text;
    EXPECT_NE(text.find("get_task"), std::string::npos);
    // Not even the action name of a chatty exchange shows up.
    EXPECT_EQ(text.find("heart_beat"), std::string::npos);
}

TEST_F(ServerRequesterTest, TransportFailureMarksDisconnectedAndKeepsTheEnvelope) {
    vanetest::LogCapture log(kLevels);
    // No link stored: the connection has no pool.
    PObject request;
    request["action"] = "get_timezone";
    PObject response;
    // With no link the request fails before it reaches any server, yet the envelope has already
    // been written.
    EXPECT_LT(requestServer(request, response, true, 10, ""), 0);
    EXPECT_TRUE(BackupDataManager::getInstance()->isDisconnected());
    EXPECT_EQ(request["token"].asString(), kToken);
    EXPECT_TRUE(request.hasMember("_agent"));
    EXPECT_NE(log.text().find("Failed to request '"), std::string::npos) << log.text();

    // A server that hangs up is a transport failure as well.
    BackupDataManager::getInstance()->setDisconnected(false);
    link(m_server, "qv-alpha");
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    // The double closes the connection instead of answering get_timezone.
    m_server.setReply("get_timezone", hangUp);
    EXPECT_LT(requestServer(request, response, false, 10, ""), 0);
    // The flag was lowered before this second part, so this shows that the hang-up raised it
    // again.
    EXPECT_TRUE(BackupDataManager::getInstance()->isDisconnected());
}

TEST_F(ServerRequesterTest, ReceiveFolderThatCannotBeMadeSendsNothing) {
    link(m_server, "qv-alpha");
    // A plain file as parent makes the receive folder impossible to create.
    vanetest::writeFile(m_dir.file("plain-file"), "x");
    PObject request;
    request["action"] = "download_installer";
    PObject response;
    EXPECT_LT(requestServer(request, response, false, 10, m_dir.file("plain-file") + "/sub"), 0);
    EXPECT_TRUE(received(m_server, "download_installer").empty());
    // A folder that cannot be made is not a transport failure.
    EXPECT_FALSE(BackupDataManager::getInstance()->isDisconnected());

    const std::string folder = m_dir.file("recv/deep");
    // Missing parents are made as well.
    EXPECT_EQ(requestServer(request, response, false, 10, folder), 0);
    EXPECT_EQ(received(m_server, "download_installer").size(), 1u);
}

TEST_F(ServerRequesterTest, AnswerSlowerThanTheTimeOutIsATransportFailure) {
    link(m_server, "qv-alpha");
    m_server.holdRequests("get_task"); // never answered
    PObject request;
    request["action"] = "get_task";
    PObject response;
    const auto start = std::chrono::steady_clock::now();
    // A one-second time-out against a request that is never answered.
    EXPECT_LT(requestServer(request, response, false, 1, ""), 0);
    // The link checks its time-out in slices of a few seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // The time-out counts as a transport failure.
    EXPECT_TRUE(BackupDataManager::getInstance()->isDisconnected());
}

TEST_F(ServerRequesterTest, ServiceAbortEndsALongReceive) {
    link(m_server, "qv-alpha");
    m_server.holdRequests("long_poll");
    std::thread stopper([this] {
        // Waits until the double holds the request, so the abort lands during the receive and not
        // before the send.
        m_server.waitUntil([this] { return m_server.heldCount() == 1; });
        BackupDataManager::getInstance()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
    });
    PObject request;
    request["action"] = "long_poll";
    PObject response;
    // The test expects exactly -1 from an aborted receive.
    EXPECT_EQ(requestServer(request, response, false, 30, ""), -1);
    stopper.join();
    // Lets the double finish the held request after the requester has given up.
    m_server.release(1);
    EXPECT_TRUE(BackupDataManager::getInstance()->isDisconnected());
}

// The retrying form: a server error code inside the set is retried, one
// outside is not, and a transport failure ends the loop at once.
TEST_F(ServerRequesterTest, RetryingFormTable) {
    struct Case {
        const char *name;
        std::vector<ServerDouble::Reply> replies;
        int expectedSign; // 0 or -1
        size_t requests;
        std::vector<int> retryCounts; // logged "retry_count" of error answers
        int pauses;
    };
    // 5001 is in the set {5001, 5002} passed below; 4106 is not.
    const ServerDouble::Reply inSet{ServerDouble::errorAnswer(5001, "busy")};
    const ServerDouble::Reply outside{ServerDouble::errorAnswer(4106, "bad token")};
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    const ServerDouble::Reply fine{};
    // Traces with 3 tries. In the first case three requests log retry_count 2, 1 and 0, pauses
    // follow only the first two, and the fourth reply is never asked for. In the last case
    // retry_count 2 is logged with one pause, and the hang-up on try 2 ends the loop with "Failed
    // to requestServer retry_count: 1".
    const std::vector<Case> cases = {
        {"always in the set", {inSet, inSet, inSet, inSet}, 0, 3, {2, 1, 0}, 2},
        {"outside the set", {outside}, 0, 1, {}, 0},
        {"in the set, then fine", {inSet, fine}, 0, 2, {2}, 1},
        {"transport failure on the second try", {inSet, hangUp}, -1, 2, {2}, 1},
    };
    link(m_server, "qv-alpha");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh double per case, so journal counts start at zero; the link below replaces the
        // one to m_server.
        ServerDouble server(m_certs.certFile, m_certs.keyFile);
        link(server, "qv-alpha");
        server.setReplySequence("get_running_task", c.replies);
        vanetest::LogCapture log(kLevels);
        // The fake clock records sleeps instead of waiting; it is removed right after the call, so
        // nothing uses it once it goes out of scope.
        macsim::FakeClock clock;
        macsim::setClock(&clock);
        PObject request;
        request["action"] = "get_running_task";
        PObject response;
        const int result = requestServer(request, response, {5001, 5002}, 3, false, 10);
        macsim::setClock(nullptr);
        if (c.expectedSign == 0)
            EXPECT_EQ(result, 0);
        else
            EXPECT_LT(result, 0);
        EXPECT_EQ(received(server, "get_running_task").size(), c.requests);
        const std::string text = log.text();
        // Each error answer inside the set logs one line.
        EXPECT_EQ(countOf(text, "requestServerWithRetry response error"), c.retryCounts.size())
            << text;
        for (int count : c.retryCounts)
            EXPECT_NE(text.find("retry_count: " + std::to_string(count) + " "), std::string::npos)
                << text;
        // Each retry waits through the clock seam: the loop never spins.
        EXPECT_EQ(clock.sleepCount(), c.pauses);
        EXPECT_EQ(clock.slept(), std::chrono::milliseconds(kRequestRetryPauseMs) * c.pauses);
        if (c.expectedSign < 0) {
            EXPECT_NE(text.find("Failed to requestServer retry_count: 1 "), std::string::npos)
                << text;
        }
        if (std::string(c.name) == "always in the set") {
            // Once the tries run out, the last error answer stays in response while the call still
            // returns 0.
            EXPECT_EQ(response["error"]["code"].asInteger(), 5001u);
        }
    }
}

TEST_F(ServerRequesterTest, RetryingFormWithNoTriesSendsNothing) {
    link(m_server, "qv-alpha");
    PObject request;
    request["action"] = "get_running_task";
    PObject response;
    // Zero tries skips the loop: 0 is returned and nothing is sent.
    EXPECT_EQ(requestServer(request, response, {5001}, 0, false, 10), 0);
    EXPECT_TRUE(received(m_server, "get_running_task").empty());
}

} // namespace
