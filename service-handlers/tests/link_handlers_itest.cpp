// The local commands that reach the server: the administrator check (its
// retry at a new address and its rate limit), logout with the server down,
// and what "redirect" lets through.
#include "service-handlers/service_auth_admin_handler.h"
#include "service-handlers/service_logout_handler.h"
#include "service-handlers/service_redirect_handler.h"
#include "service-handlers/service_shut_down_handler.h"

#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vanetest::ServerDouble;

// Integration tests that drive the administrator check, logout, redirect and shutdown handlers
// directly against a local TLS server double, with new system and log databases for each test. The
// fixture stores one link to the double in both the connection manager and the system database.
// Each test then checks the handler's return code and reply, the double's request journal, the
// stored state or the captured log. Fake clocks move the rate-limit window and let the synchronous
// redirect wait run out without real time passing.
const char kHandlersPassword[] = "Admin-pw-8812";

// Counts the journaled requests whose "action" equals the given one, which tells whether a handler
// call actually reached the server.
size_t requestsOf(const ServerDouble &server, const std::string &action) {
    size_t count = 0;
    for (const auto &received : server.journal()) {
        count += received.request["action"].asString() == action ? 1 : 0;
    }
    return count;
}

class LinkHandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A nonzero result aborts SetUp, so the test body never runs against a missing database.
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        // Channels verify the double's certificate against the test CA made for 127.0.0.1.
        Channel::SetVerifyCAPath(m_certs.caFile);
        m_server.addAccount({"admin", kHandlersPassword, "", false});
        m_link.server_name = "127.0.0.1:" + std::to_string(m_server.port());
        m_link.server_ip = "127.0.0.1";
        m_link.server_port = m_server.port();
        m_link.qv_id = "server-double";
        // The same link goes into the in-memory connection manager and the stored connection; the
        // second test changes only the in-memory one.
        ConnectionManager::getInstance().setConnectionInfo(m_link, ProxyInfo());
        ASSERT_EQ(SystemDB::addConnection(m_link, ProxyInfo()), 0);
        BackupDataManager::getInstance()->setToken("");
    }
    void TearDown() override {
        // In-memory state and queued events are cleared before the databases are destroyed, so the
        // next SetUp starts from new files.
        ConnectionManager::getInstance().clearConnectionInfo();
        AsyncEventList::getInstance()->clearAllEvents();
        LogDB::destroy();
        SystemDB::destroy();
    }

    // Only the password varies between calls; the one-time code is always empty.
    static PObject adminRequest(const char *password) {
        PObject request;
        request["action"] = "auth_admin";
        request["username"] = "admin";
        request["password"] = password;
        request["otp"] = "";
        return request;
    }

    // Declaration order matters: members are built top to bottom, so the certificates need the
    // folder first and the server needs the certificates.
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    ConnectionInfo m_link;
};

TEST_F(LinkHandlersTest, TheAdministratorCheckAnswersWithTheServersVerdictAndIsRateLimited) {
    vanetest::LogCapture log;
    macsim::ScopedFakeClock clock;
    // Earlier checks of this process are out of the window.
    clock->advance(std::chrono::seconds(61));
    PObject reply;
    EXPECT_EQ(ServiceAuthAdminHandler().handle(adminRequest(kHandlersPassword), reply), 0)
        << reply.toString();
    EXPECT_FALSE(reply.hasMember("error"));
    reply = PObject();
    // A wrong password fails with -1, and the reply carries the server's bad-account code
    // unchanged.
    EXPECT_EQ(ServiceAuthAdminHandler().handle(adminRequest("guess-1"), reply), -1);
    EXPECT_EQ(reply["error"]["code"].asInteger(), static_cast<uint64_t>(ServerDouble::kBadAccount));
    // Three more wrong guesses make five checks within the window, all of which reach the double.
    for (int i = 0; i < 3; ++i) {
        PObject ignored;
        ServiceAuthAdminHandler().handle(adminRequest("guess-more"), ignored);
    }
    EXPECT_EQ(requestsOf(m_server, "auth_admin"), 5u);

    // The sixth try within a minute does not reach the server.
    reply = PObject();
    // Even the right password is refused locally with -38 once five checks fall within the minute.
    EXPECT_EQ(ServiceAuthAdminHandler().handle(adminRequest(kHandlersPassword), reply), -1);
    EXPECT_EQ(reply["error"]["code"].asInt32(), -38);
    EXPECT_EQ(requestsOf(m_server, "auth_admin"), 5u);

    // Moving 61 seconds on empties the window, so this check reaches the server as the sixth.
    clock->advance(std::chrono::seconds(61));
    reply = PObject();
    EXPECT_EQ(ServiceAuthAdminHandler().handle(adminRequest(kHandlersPassword), reply), 0);
    EXPECT_EQ(requestsOf(m_server, "auth_admin"), 6u);
    // No check may write the password into the log.
    EXPECT_EQ(log.text().find(kHandlersPassword), std::string::npos);
    // Leaves the clock past the window so later tests in the same process start unthrottled.
    clock->advance(std::chrono::seconds(61));
}

TEST_F(LinkHandlersTest, AnUnreachableServerGivesTheConnectionCodeAndTheStoredLinkStays) {
    // The server answers at another address than the stored one: the check is
    // sent there once, but the stored link is not changed by it.
    ConnectionInfo stale = m_link;
    stale.server_ip = "127.0.0.9";
    stale.server_port = 1;
    ConnectionManager::getInstance().setConnectionInfo(stale, ProxyInfo());
    PObject reply;
    EXPECT_EQ(ServiceAuthAdminHandler().handle(adminRequest(kHandlersPassword), reply), 0)
        << reply.toString();
    ConnectionInfo current;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(current, proxy);
    // After the successful check, the connection manager still holds the stale address.
    EXPECT_EQ(current.server_ip, "127.0.0.9");

    m_server.goDown();
    reply = PObject();
    EXPECT_EQ(ServiceAuthAdminHandler().handle(adminRequest(kHandlersPassword), reply), -1);
    // With the double down, the reply must be exactly this error object and nothing more.
    EXPECT_EQ(reply.toString(), R"({"error": {"code": 53248}})");
}

TEST_F(LinkHandlersTest, LogoutUnlinksLocallyWithTheServerDown) {
    // A connection log entry and a time offset are stored first, so the test can see that logout
    // clears both.
    LogData entry;
    entry.type = vanenvk::LOG_LOG_CONNECTION;
    entry.event = "{}";
    ASSERT_EQ(LogDB::insertLog(entry), 0);
    ASSERT_EQ(SystemDB::setConfig("server_timeoffset", "+0800"), 0);
    m_server.goDown();
    PObject reply;
    // Logout succeeds even though the server cannot be reached.
    EXPECT_EQ(ServiceLogoutHandler().handle(PObject(), reply), 0);
    ConnectionInfo stored;
    ProxyInfo proxy;
    EXPECT_EQ(SystemDB::getConnection(stored, proxy), -2);
    // Preset to "x" so that a cleared value can be told apart from one that was never written.
    std::string offset = "x";
    SystemDB::getConfig("server_timeoffset", offset);
    EXPECT_EQ(offset, "");
    EXPECT_EQ(LogDB::countLogs(), 0);
}

TEST_F(LinkHandlersTest, RedirectTakesOnlyTheLinkStepsOfTheDesktopApplication) {
    // Each case gives the content type, the subaction and the expected result; only the four link
    // steps of "auth" are accepted.
    struct Case {
        const char *type;
        const char *subaction;
        int result;
    } cases[] = {
        {"auth", "auth_by_password", 0}, {"auth", "confirm_auth", 0},
        {"auth", "cancel_auth", 0},      {"auth", "edit_connection", 0},
        {"auth", "auth_by_token", -1},   {"routine", "heart_beat", -1},
        {"update_agent", "start", -1},   {"upload_debug", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.subaction);
        // Events are cleared before each case, so hasEventType sees only the event this case
        // queued.
        AsyncEventList::getInstance()->clearAllEvents();
        PObject request;
        request["action"] = "redirect";
        request["content"]["type"] = c.type;
        request["content"]["subaction"] = c.subaction;
        PObject reply;
        EXPECT_EQ(ServiceRedirectHandler().handle(request, reply), c.result);
        EXPECT_TRUE(reply.isNull()) << "no waiting without synchronization";
        // An event of the content type is queued exactly when the handler accepts.
        EXPECT_EQ(AsyncEventList::getInstance()->hasEventType(c.type), c.result == 0);
    }
    // A synchronous wait gives up at its bound (here: no worker runs) and
    // still answers with the login status.
    macsim::ScopedFakeClock clock;
    // The login status set here is what the reply must echo after the wait gives up.
    BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_AUTH,
                                                     SERVICE_STATUS_LOGIN_RUNNING, PObject());
    PObject request;
    request["action"] = "redirect";
    request["synchronization"] = true;
    request["content"]["type"] = "auth";
    request["content"]["subaction"] = "cancel_auth";
    PObject reply;
    EXPECT_EQ(ServiceRedirectHandler().handle(request, reply), -1);
    EXPECT_EQ(reply["status"].asInteger(), static_cast<uint64_t>(SERVICE_STATUS_LOGIN_RUNNING));
}

// Needs no fixture: the shutdown notice only logs, and a request without a username is logged as
// "unknown".
TEST(ShutdownNoticeTest, NamesTheUserOrUnknown) {
    vanetest::LogCapture log;
    PObject request;
    request["subaction"] = "restart";
    PObject reply;
    EXPECT_EQ(ServiceShutDownHandler().handle(request, reply), 0);
    request["subaction"] = "shutdown";
    request["username"] = "ada";
    EXPECT_EQ(ServiceShutDownHandler().handle(request, reply), 0);
    EXPECT_NE(log.text().find("handle restart user unknown request"), std::string::npos);
    EXPECT_NE(log.text().find("handle shutdown user ada request"), std::string::npos);
}

} // namespace
