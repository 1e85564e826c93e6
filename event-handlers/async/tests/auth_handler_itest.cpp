// The auth command against the server double: password login with and
// without confirmation, the certificate cases, broken replies, link edits
// through an authenticating proxy, and cancelling.
#include "event-handlers/async/auth_handler.h"

#include "lib/channel/channel.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/proxy/proxy_double.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

using vanetest::ServerDouble;

// Both accounts log in with this password, and the first login test checks that it never appears
// in the captured log.
const char kAuthPassword[] = "Pw-4410-secret";
// The only password the proxy double accepts for user "pat"; the edit test checks that it stays
// stored through every edit.
const char kProxyPassword[] = "proxy-pw-93";

// The error codes the handler writes into the status content under error.code, as these tests
// compare them. kServerTooOld covers every reply whose build cannot be used, not only old builds.
// kNoConnection covers a server that is down, an answer cut short and a hang-up.
enum : int {
    kNoConnection = 53248,
    kUntrusted = 53252,
    kChanged = 53253,
    kHostnameMismatch = 53254,
    kServerTooOld = 16386,
};

// Shorthand for the process-wide BackupDataManager that holds the token and the auth and service
// statuses.
BackupDataManager *state() {
    return BackupDataManager::getInstance();
}

// Reads the status of one type and copies its content out only when a pointer is given, so callers
// that need only the status can pass nothing.
int statusOf(BackupDataManager::TYPE type, PObject *content = nullptr) {
    ServiceStatus status = 0;
    PObject data;
    state()->getServiceData(type, status, data);
    if (content != nullptr) {
        *content = data;
    }
    return status;
}

// The code sits under error.code in the content. It is cast to int so it compares directly with
// the enum values above and with the ServerDouble codes.
int errorCodeOf(BackupDataManager::TYPE type) {
    PObject content;
    statusOf(type, &content);
    return static_cast<int>(content["error"]["code"].asInt32());
}

class AuthHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The databases come up before anything reads or writes the stored link.
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        // Points verification at the test CA, so the double's certificate verifies unless a test
        // points it elsewhere.
        Channel::SetVerifyCAPath(m_certs.caFile);
        m_server.addAccount({"alice", kAuthPassword, "", false});
        m_server.addAccount({"bob", kAuthPassword, "", true});
        // Clears any state left behind by an earlier test in the same process.
        reset();
    }
    void TearDown() override {
        // Resets before destroying the databases, in the reverse of SetUp's order.
        reset();
        LogDB::destroy();
        SystemDB::destroy();
    }
    // Also used between the cases of a table test. It clears the in-memory link, the token and
    // both statuses. It clears the token-login error log, which keeps one entry per code (see the
    // refusal test). It clears queued async events, so that hasEventType sees only this test's
    // events.
    void reset() {
        ConnectionManager::getInstance().clearConnectionInfo();
        state()->setToken("");
        state()->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_NONE, PObject());
        state()->resetAuthByTokenErrLog();
        AsyncEventList::getInstance()->clearAllEvents();
    }

    // The address carries the port, and passwordLogin also sends the port as its own field.
    std::string address() const { return "127.0.0.1:" + std::to_string(m_server.port()); }

    // The content of a password login. allowUntrust stands for the user accepting a certificate
    // that does not verify; the otp field is sent empty.
    PObject passwordLogin(const std::string &user, bool allowUntrust = false) const {
        PObject content;
        content["type"] = "auth";
        content["subaction"] = "auth_by_password";
        content["address"] = address();
        content["port"] = static_cast<int>(m_server.port());
        content["username"] = user;
        content["password"] = kAuthPassword;
        content["otp"] = "";
        content["ssl_allow_untrust"] = allowUntrust;
        return content;
    }

    // Runs one auth event synchronously on a fresh handler, with no retry. The tests expect 0 on
    // success and -1 on failure.
    static int run(const PObject &content) {
        AsyncEvent event;
        event.type = "auth";
        event.retry = false;
        event.content = content;
        AuthHandler handler;
        return handler.handle(event);
    }
    // For subactions that need no other fields, such as auth_by_token, cancel_auth or an unknown
    // name.
    static int runSubaction(const char *subaction) {
        PObject content;
        content["subaction"] = subaction;
        return run(content);
    }

    // Keeps only requests that arrived over TLS, in arrival order, so other probes of the port are
    // skipped.
    std::vector<std::string> actions() const {
        std::vector<std::string> seen;
        for (const auto &received : m_server.journal()) {
            const std::string action = received.request["action"].asString();
            if (received.tls) {
                seen.push_back(action);
            }
        }
        return seen;
    }

    // Reads the persisted link. The result is 0 when a link is stored and -2 when none is, as
    // these tests expect; both out-parameters are optional.
    static ConnectionInfo storedLink(int *result = nullptr, ProxyInfo *proxy = nullptr) {
        ConnectionInfo link;
        ProxyInfo stored;
        const int got = SystemDB::getConnection(link, stored);
        if (result != nullptr) {
            *result = got;
        }
        if (proxy != nullptr) {
            *proxy = stored;
        }
        return link;
    }

    vanetest::TempDir m_dir;
    // Member order matters: m_certs uses m_dir's path and m_server uses m_certs' files. Members
    // are initialized in declaration order.
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

TEST_F(AuthHandlerTest, APasswordLoginStoresTheLinkWithoutThePasswordAndStartsTheSession) {
    // Debug levels are raised to 7 so that any write of the password or token to the log would be
    // caught below.
    vanetest::LogCapture log("auth=7\ndefault_component=7\nproto_client_debug=7\n");
    ASSERT_EQ(run(passwordLogin("alice")), 0);

    // The connection test's own probe comes first.
    const std::vector<std::string> sent = actions();
    // At least two requests are needed for sent.end() - 2 to stay in range.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(sent.end() - 2, sent.end()),
              (std::vector<std::string>{"query_server_info", "auth"}));
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_IDLE);
    int found = 0;
    const ConnectionInfo link = storedLink(&found);
    ASSERT_EQ(found, 0);
    // The login password is never persisted; only the token is kept.
    EXPECT_TRUE(link.password.empty());
    EXPECT_EQ(link.qv_id, "server-double");
    // The server issued exactly one token, and that token is both the stored one and the in-memory
    // one.
    ASSERT_EQ(m_server.tokens().size(), 1u);
    EXPECT_EQ(link.token, m_server.tokens()[0]);
    EXPECT_EQ(state()->getToken(), link.token);
    EXPECT_EQ(link.server_ip, "127.0.0.1");
    EXPECT_EQ(link.server_port, m_server.port());
    // The certificate that answered is pinned, by signature and by digest.
    EXPECT_EQ(link.ssl_signature, m_certs.signature);
    // A SHA-256 digest written in hex is 64 characters.
    EXPECT_EQ(link.ssl_certificate_sha256.size(), 64u);
    EXPECT_EQ(link.build_number, 0) << "the server version is not stored";
    ConnectionInfo current;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(current, proxy);
    // The build from the double's reply (3100) is held in memory only, while the stored link keeps
    // 0.
    EXPECT_EQ(current.build_number, 3100);
    // A successful login queues the "routine" command that starts the session loops.
    EXPECT_TRUE(AsyncEventList::getInstance()->hasEventType("routine"));
    EXPECT_EQ(LogDB::countLogs(), 1) << "the link's activity-log entry";
    EXPECT_EQ(log.text().find(kAuthPassword), std::string::npos);
    EXPECT_EQ(log.text().find(link.token), std::string::npos);
}

// bob's login returns 0 but stops at LOGIN_CONFIRM. Its status content carries the task template
// and the server name, and nothing is stored (-2) until confirm_auth succeeds.
TEST_F(AuthHandlerTest, ALinkThatNeedsConfirmationIsStoredOnlyOnceConfirmed) {
    ASSERT_EQ(run(passwordLogin("bob")), 0);
    PObject waiting;
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH, &waiting), SERVICE_STATUS_LOGIN_CONFIRM);
    EXPECT_EQ(waiting["task_template"]["task_name"].asString(), "Mac backup");
    EXPECT_EQ(waiting["server_name"].asString(), address());
    int found = 0;
    storedLink(&found);
    EXPECT_EQ(found, -2);

    // The confirmation request must carry the backup type and the token from the login, and the
    // driver_status key as the code spells it.
    PObject confirm;
    confirm["subaction"] = "confirm_auth";
    confirm["backup_type"] = 1;
    confirm["connect_type"] = 2;
    ASSERT_EQ(run(confirm), 0);
    const auto journal = m_server.journal();
    const PObject &sent = journal.back().request;
    EXPECT_EQ(sent["action"].asString(), "confirm_auth");
    EXPECT_EQ(sent["drvier_status"].asString(), "enable");
    EXPECT_EQ(sent["backup_type"].asInteger(), 1u);
    EXPECT_EQ(sent["token"].asString(), m_server.tokens().at(0));
    storedLink(&found);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_IDLE);
}

TEST_F(AuthHandlerTest, CertificatesNotTrustedOrForAnotherNameAreRefusedWithTheirCodes) {
    struct Case {
        const char *name;
        bool trusted;
        vanetest::CertSpec certificate;
        int code;
    };
    const Case cases[] = {
        {"trusted", true, {"127.0.0.1", {}, {"127.0.0.1"}, false}, 0},
        {"not trusted", false, {"127.0.0.1", {}, {"127.0.0.1"}, false}, kUntrusted},
        {"another name",
         true,
         {"backup.example", {"backup.example"}, {}, false},
         kHostnameMismatch},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset, the link stored by the trusted case would carry into the later
        // cases.
        reset();
        // The index gives each case's certificate files their own name prefix inside the shared
        // directory.
        vanetest::TestPki pki(m_dir.path(), "case" + std::to_string(index++), c.certificate);
        m_server.switchCertificate(pki.certFile, pki.keyFile);
        Channel::SetVerifyCAPath(c.trusted ? pki.caFile : m_certs.otherCaFile);
        // Any case with a nonzero code expects the handler to return -1.
        EXPECT_EQ(run(passwordLogin("alice")), c.code == 0 ? 0 : -1);
        if (c.code != 0) {
            PObject content;
            EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH, &content),
                      SERVICE_STATUS_LOGIN_FAILED);
            EXPECT_EQ(static_cast<int>(content["error"]["code"].asInt32()), c.code);
            EXPECT_EQ(content["error"]["hostname"].asString(), "127.0.0.1");
            EXPECT_FALSE(content["error"]["subject"].asString().empty());
        }
    }
}

// The sequence runs as follows: a refused untrusted certificate; then the user accepts it and it
// is pinned; then a different unverifiable certificate fails a token login; then a renewed
// certificate that verifies is accepted.
TEST_F(AuthHandlerTest, AnAcceptedCertificateIsPinnedAndAChangeIsAdoptedOnlyWhenItVerifies) {
    // Not trusted: refused until the user accepts it.
    Channel::SetVerifyCAPath(m_certs.otherCaFile);
    ASSERT_EQ(run(passwordLogin("alice")), -1);
    EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_AUTH), kUntrusted);
    ASSERT_EQ(run(passwordLogin("alice", true)), 0);
    const ConnectionInfo pinned = storedLink();
    EXPECT_EQ(pinned.ssl_signature, m_certs.signature);
    EXPECT_TRUE(pinned.ssl_allow_untrust);
    // The token login reuses the pinned certificate even though the CA path still cannot verify
    // it.
    ASSERT_EQ(runSubaction("auth_by_token"), 0) << "the pinned certificate answers";

    // Another certificate that does not verify either: a token login refuses it.
    vanetest::TestPki rogue(m_dir.path(), "rogue",
                            vanetest::CertSpec{"127.0.0.1", {}, {"127.0.0.1"}, false}, true);
    m_server.switchCertificate(rogue.certFile, rogue.keyFile);
    // A token login reports into the service status, not the auth status, and reports the
    // certificate as changed.
    EXPECT_EQ(runSubaction("auth_by_token"), -1);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_SERVICE), SERVICE_STATUS_ERROR);
    EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_SERVICE), kChanged);

    // A changed certificate that verifies against the trusted authorities is
    // taken silently.
    vanetest::TestPki renewed(m_dir.path(), "renewed",
                              vanetest::CertSpec{"127.0.0.1", {}, {"127.0.0.1"}, false});
    Channel::SetVerifyCAPath(renewed.caFile);
    m_server.switchCertificate(renewed.certFile, renewed.keyFile);
    // Sets the status back to IDLE first, so the check below shows that this login set no error,
    // rather than the one left from the rogue step.
    state()->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, PObject());
    EXPECT_EQ(runSubaction("auth_by_token"), 0);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_SERVICE), SERVICE_STATUS_IDLE);
}

// The pending confirmation is bound to the certificate the login pinned. Against another
// certificate it fails before any confirm_auth is sent, and nothing is stored. It still succeeds
// once the pinned certificate answers again.
TEST_F(AuthHandlerTest, TheConfirmationMeetsOnlyTheCertificateThePasswordLoginPinned) {
    Channel::SetVerifyCAPath(m_certs.otherCaFile);
    ASSERT_EQ(run(passwordLogin("bob", true)), 0);
    ASSERT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_LOGIN_CONFIRM);

    vanetest::TestPki rogue(m_dir.path(), "rogue",
                            vanetest::CertSpec{"127.0.0.1", {}, {"127.0.0.1"}, false}, true);
    m_server.switchCertificate(rogue.certFile, rogue.keyFile);
    PObject confirm;
    confirm["subaction"] = "confirm_auth";
    // Only "subaction" is sent: the confirmation takes the rest from the pending login.
    EXPECT_EQ(run(confirm), -1);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_LOGIN_FAILED);
    for (const auto &received : m_server.journal()) {
        EXPECT_NE(received.request["action"].asString(), "confirm_auth")
            << "nothing reached the other certificate's server";
    }
    int found = 0;
    storedLink(&found);
    EXPECT_EQ(found, -2);

    m_server.switchCertificate(m_certs.certFile, m_certs.keyFile);
    // The failed confirmation did not discard the pending login.
    EXPECT_EQ(run(confirm), 0);
    storedLink(&found);
    EXPECT_EQ(found, 0);
}

// The handler is expected to accept a build only as a string of digits, comparing its last four
// digits. "23077" reduces to 3077 and is refused, like "3077" itself; "13078" reduces to 3078 and
// passes. Letters, a sign, an empty string, a value that overflows and a JSON number are all
// refused as too old.
TEST_F(AuthHandlerTest, RepliesWithoutAUsableBuildOrWithGarbageFailTheLogin) {
    auto answer = [](const char *build) {
        ServerDouble::Reply reply;
        reply.answer["token"] = "t-1";
        reply.answer["qv_id"] = "server-double";
        reply.answer["auth_type"] = 5;
        if (build != nullptr) {
            reply.answer["server"]["package_version"]["build"] = build;
        }
        return reply;
    };
    ServerDouble::Reply integerBuild = answer(nullptr);
    integerBuild.answer["server"]["package_version"]["build"] = 3100;
    ServerDouble::Reply cut = answer("3100");
    // An answer that stops partway is reported as no connection, the same as a hang-up.
    cut.cutAfter = 9;
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    struct Case {
        const char *name;
        ServerDouble::Reply reply;
        int result;
        int code;
    } cases[] = {
        {"no build", answer(nullptr), -1, kServerTooOld},
        {"letters", answer("31a0"), -1, kServerTooOld},
        {"signed", answer("-3100"), -1, kServerTooOld},
        {"empty", answer(""), -1, kServerTooOld},
        {"huge", answer("99999999999999999999999"), -1, kServerTooOld},
        {"build as a number", integerBuild, -1, kServerTooOld},
        {"too old", answer("3077"), -1, kServerTooOld},
        {"last four digits too old", answer("23077"), -1, kServerTooOld},
        {"last four digits new enough", answer("13078"), 0, 0},
        {"answer cut short", cut, -1, kNoConnection},
        {"no answer", hangUp, -1, kNoConnection},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts unlinked, and the reply set just below replaces the previous case's
        // reply.
        reset();
        m_server.setReply("auth", c.reply);
        EXPECT_EQ(run(passwordLogin("alice")), c.result);
        if (c.result != 0) {
            EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_LOGIN_FAILED);
            EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_AUTH), c.code);
        }
    }
}

// A wrong password surfaces the server's code and writes no activity log. A refused token login,
// repeated with the same code, adds just one entry.
TEST_F(AuthHandlerTest, ServerRefusalsReachTheStatusAndTokenFailuresAreLoggedOncePerCode) {
    PObject wrong = passwordLogin("alice");
    wrong["password"] = "nope";
    EXPECT_EQ(run(wrong), -1);
    EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_AUTH), ServerDouble::kBadAccount);
    EXPECT_EQ(LogDB::countLogs(), 0);

    ASSERT_EQ(run(passwordLogin("alice")), 0);
    const int linkLogs = LogDB::countLogs();
    ServerDouble::Reply refused;
    refused.answer = ServerDouble::errorAnswer(ServerDouble::kTokenUnknown, "token not found");
    // The refusal carries a usable build, so the build check does not replace the server's code
    // with kServerTooOld.
    refused.answer["server"]["package_version"]["build"] = "3100";
    m_server.setReply("auth", refused);
    EXPECT_EQ(runSubaction("auth_by_token"), -1);
    EXPECT_EQ(runSubaction("auth_by_token"), -1);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_SERVICE), SERVICE_STATUS_ERROR);
    EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_SERVICE), ServerDouble::kTokenUnknown);
    EXPECT_EQ(LogDB::countLogs(), linkLogs + 1) << "one entry per distinct code";
}

// The link goes through a proxy that needs Basic credentials. An edit that leaves the proxy
// password empty or masked must reuse the stored one. An edit with a typed password must use that
// password and, on failure, leave what is stored untouched.
TEST_F(AuthHandlerTest, AnEditKeepsStoredSecretsAndThroughAnAuthenticatingProxy) {
    vanetest::ProxyDoubleOptions options;
    options.acceptBasic = true;
    options.user = "pat";
    options.password = kProxyPassword;
    vanetest::ProxyDouble proxy(options);
    PObject login = passwordLogin("alice");
    login["use_proxy"] = true;
    login["active_auth"] = true;
    login["proxy_ip"] = "127.0.0.1";
    login["proxy_port"] = static_cast<int>(proxy.port());
    login["proxy_username"] = "pat";
    login["proxy_password"] = kProxyPassword;
    ASSERT_EQ(run(login), 0);
    ProxyInfo stored;
    ConnectionInfo link = storedLink(nullptr, &stored);
    ASSERT_TRUE(IsProxyConnect(link.conn_mode));
    ASSERT_EQ(stored.password, kProxyPassword);

    // What the desktop application sends back for fields the user left alone:
    // nothing, or the mask.
    for (const char *sent : {"", "********"}) {
        SCOPED_TRACE(sent);
        PObject edit = login;
        edit["subaction"] = "edit_connection";
        // The edit also omits the login password, so it must work from the stored token and link.
        edit.asMap().erase("password");
        if (*sent == '\0') {
            edit.asMap().erase("proxy_password");
        } else {
            edit["proxy_password"] = sent;
        }
        // Only connections the proxy saw during this edit are checked.
        const size_t before = proxy.connections().size();
        ASSERT_EQ(run(edit), 0);
        link = storedLink(nullptr, &stored);
        EXPECT_EQ(stored.password, kProxyPassword);
        EXPECT_TRUE(IsProxyConnect(link.conn_mode))
            << "the edited link still goes through the proxy";
        const auto connections = proxy.connections();
        bool granted = false;
        for (size_t i = before; i < connections.size(); ++i) {
            granted = granted || connections[i].granted == "Basic";
        }
        EXPECT_TRUE(granted) << "the proxy took the stored credentials";
    }

    // A password the user typed is used: this proxy refuses it, and the
    // edit fails without touching what is stored.
    PObject changed = login;
    changed["subaction"] = "edit_connection";
    changed["proxy_password"] = "new-proxy-pw";
    EXPECT_EQ(run(changed), -1);
    storedLink(nullptr, &stored);
    EXPECT_EQ(stored.password, kProxyPassword);
}

// Cancelling clears the status, the token, the in-memory link and the stored link even though the
// server cannot be told.
TEST_F(AuthHandlerTest, CancellingUnlinksLocallyEvenWithTheServerDown) {
    ASSERT_EQ(run(passwordLogin("bob")), 0);
    m_server.goDown();
    EXPECT_EQ(runSubaction("cancel_auth"), 0);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_NOT_LINKED);
    EXPECT_TRUE(state()->getToken().empty());
    ConnectionInfo current;
    ProxyInfo proxy;
    ConnectionManager::getInstance().getConnectionInfo(current, proxy);
    EXPECT_TRUE(current.server_name.empty());
    int found = 0;
    storedLink(&found);
    EXPECT_EQ(found, -2);
    // Here an unknown subaction returns 0.
    EXPECT_EQ(runSubaction("no_such_subaction"), 0);
}

// Adding a cache backup and taking it with getNextEvent makes it the running event, which the
// handler checks.
TEST_F(AuthHandlerTest, ALoginTheUserStartedReportsItsFailureWhileACacheBackupRuns) {
    BackupRestoreEvent cacheBackup;
    cacheBackup.task_id = 3;
    cacheBackup.event_type = EVENT_TYPE_CACHE_BACKUP;
    BackupRestoreEventList::getInstance()->addEvent(cacheBackup);
    BackupRestoreEvent running;
    ASSERT_TRUE(BackupRestoreEventList::getInstance()->getNextEvent(running));
    ASSERT_EQ(BackupRestoreEventList::getInstance()->getRunningEventType(),
              EVENT_TYPE_CACHE_BACKUP);
    m_server.goDown();

    // The desktop application waits for this outcome: it must not stay at
    // "login running".
    EXPECT_EQ(run(passwordLogin("alice")), -1);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_LOGIN_FAILED);
    EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_AUTH), kNoConnection);
    // A token login meanwhile leaves the service status alone: the backup
    // into the cache needs no server.
    state()->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_IDLE, PObject());
    // The token login fails, but the service status stays IDLE.
    EXPECT_EQ(runSubaction("auth_by_token"), -1);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_SERVICE), SERVICE_STATUS_IDLE);
    // The fixture's reset does not clear this list, so the test removes the running event and
    // clears the list itself.
    BackupRestoreEventList::getInstance()->removeEvent(running);
    BackupRestoreEventList::getInstance()->clearAllEvents();
}

// With nothing listening, the login reports the connection code rather than a server error.
TEST_F(AuthHandlerTest, AnUnreachableServerFailsTheLoginWithTheConnectionCode) {
    m_server.goDown();
    EXPECT_EQ(run(passwordLogin("alice")), -1);
    EXPECT_EQ(statusOf(BackupDataManager::TYPE_AUTH), SERVICE_STATUS_LOGIN_FAILED);
    EXPECT_EQ(errorCodeOf(BackupDataManager::TYPE_AUTH), kNoConnection);
}

} // namespace
