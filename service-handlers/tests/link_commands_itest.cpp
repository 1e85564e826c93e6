// The real daemon in a simulated Mac, linked to the server double through its
// local socket as the desktop application does it: password login and
// confirmation, certificates, broken replies, logout, events, and who may ask.
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/pobject.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/daemon_process.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kLinkWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kPassword[] = "Link-pw-5521";
constexpr uid_t kConsoleAdmin = 501; // "ada" of the fixture Macs
constexpr uid_t kOtherUser = 502;

class LinkCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to act as the Mac's users";
        }
        // Other users reach the socket inside the sandbox, as on a Mac.
        fs::permissions(m_dir.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        std::string error;
        ASSERT_TRUE(m_sandbox.start(fixture(), error)) << error;
        // The Mac trusts the server's authority: the daemon exports it from
        // the system keychain into its CA bundle at start.
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(m_certs.caFile, host("/Library/Keychains/System.keychain"));
        m_server.addAccount({"alice", kPassword, "", false});
        m_server.addAccount({"bob", kPassword, "", true});
    }
    void TearDown() override {
        stopDaemon();
        std::string error;
        m_sandbox.stop(error);
        vanetest::expectNoBuildPathsInLogs(m_dir.path());
    }

    virtual std::string fixture() const { return "apple-silicon"; }

    std::string host(const std::string &path) const { return m_dir.path() + path; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_server.port()); }

    void startDaemon() { ASSERT_TRUE(m_daemon.start(vanetest::buildDir() + "/norvane-backupd")); }
    void stopDaemon() { EXPECT_EQ(m_daemon.stop(), 0); }

    // The local client's reply, run as `uid`; null when it printed none.
    PObject ask(const std::string &json, uid_t uid = 0) { return vanetest::askDaemon(json, uid); }

    // The daemon's named refusal of a caller that is neither root nor the
    // console's administrator, and nothing else.
    static bool refused(const PObject &reply) {
        return reply.isMap() && reply.asMap().size() == 1 &&
               reply["refused"].asString() == "administrator_or_root_only";
    }

    std::string login(const std::string &user, bool allowUntrust = false,
                      const std::string &addr = "") const {
        return R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
               R"("subaction": "auth_by_password", "address": ")" +
               (addr.empty() ? address() : addr) + R"(", "port": )" +
               std::to_string(m_server.port()) + R"(, "username": ")" + user +
               R"(", "password": ")" + kPassword + R"(", "ssl_allow_untrust": )" +
               (allowUntrust ? "true" : "false") + "}}";
    }

    std::vector<std::string> encryptedActions() const {
        std::vector<std::string> actions;
        for (const auto &received : m_server.journal()) {
            const std::string action = received.request["action"].asString();
            if (received.tls && action != "encrypt_channel") {
                actions.push_back(action);
            }
        }
        return actions;
    }

    // The wanted actions appear in this order (others may come between).
    static bool inOrder(const std::vector<std::string> &actions,
                        const std::vector<std::string> &wanted) {
        size_t next = 0;
        for (const std::string &action : actions) {
            if (next < wanted.size() && action == wanted[next]) {
                ++next;
            }
        }
        return next == wanted.size();
    }

    // The "auth" requests that carried a token and no password.
    size_t tokenLogins() const {
        size_t count = 0;
        for (const auto &received : m_server.journal()) {
            const PObject &request = received.request;
            if (request["action"].asString() == "auth" && !request.hasMember("password") &&
                !request["token"].asString().empty()) {
                ++count;
            }
        }
        return count;
    }

    unsigned long long status() { return ask(R"({"action": "get_status"})")["status"].asInteger(); }

    std::string systemDb() const { return host(kLinkWorkingSpace) + "/system-db.sqlite"; }
    std::string daemonLog() const { return m_daemon.log(); }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_dir.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "10"};
    vanetest::MacSandbox m_sandbox{m_dir.path()};
    vanetest::TempDir m_certDir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_certDir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    vanetest::DaemonProcess m_daemon{m_dir.path()};
};

TEST_F(LinkCommandsTest, APasswordLoginWithConfirmationLinksTheDaemonAndLogoutUnlinksIt) {
    startDaemon();
    EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInteger(), 4097u);

    const PObject waiting = ask(login("bob"));
    ASSERT_EQ(waiting["status"].asInteger(), 4099u) << waiting.toString();
    EXPECT_EQ(waiting["content"]["task_template"]["task_name"].asString(), "Mac backup");
    const PObject confirmed =
        ask(R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
            R"("subaction": "confirm_auth", "backup_type": 1, "connect_type": 1}})");
    EXPECT_EQ(confirmed["status"].asInteger(), 8192u) << confirmed.toString();
    // After the connection test's probe: the server information, the login
    // and the confirmation, before the session's own requests.
    EXPECT_TRUE(inOrder(encryptedActions(), {"query_server_info", "auth", "confirm_auth"}));

    const PObject status = ask(R"({"action": "get_status"})");
    EXPECT_EQ(status["status"].asInteger(), 8192u) << status.toString();
    EXPECT_EQ(status["connection"]["address"].asString(), address());
    EXPECT_EQ(status["connection"]["username"].asString(), "bob");

    // The stored link holds the token but never the password.
    const dbtest::Rows rows = dbtest::query(systemDb(), "SELECT * FROM connection_table;");
    ASSERT_EQ(rows.size(), 1u);
    std::string row;
    for (const std::string &value : rows[0]) {
        row += value + "|";
    }
    EXPECT_EQ(row.find(kPassword), std::string::npos) << row;
    EXPECT_NE(row.find(m_server.tokens().at(0)), std::string::npos) << row;

    const PObject logout = ask(R"({"action": "logout"})");
    EXPECT_FALSE(logout.hasMember("error")) << logout.toString();
    EXPECT_TRUE(inOrder(encryptedActions(), {"confirm_auth", "unlink_connection"}));
    EXPECT_TRUE(m_server.tokens().empty());
    EXPECT_TRUE(vanetest::waitUntil(
        [&] { return ask(R"({"action": "get_status"})")["status"].asInteger() == 4097u; }));
    EXPECT_TRUE(dbtest::query(systemDb(), "SELECT * FROM connection_table;").empty());
    EXPECT_EQ(daemonLog().find(kPassword), std::string::npos);
}

TEST_F(LinkCommandsTest, CertificatesRefusedUntilAcceptedAndBrokenRepliesLeaveTheDaemonRunning) {
    // A CA bundle without the server's authority: the certificate is not trusted.
    fs::copy_file(m_certs.otherCaFile, host("/Library/Keychains/System.keychain"),
                  fs::copy_options::overwrite_existing);
    startDaemon();
    struct Case {
        const char *name;
        std::string request;
        std::function<void()> serverSide;
        unsigned long long status;
        unsigned long long code;
    };
    ServerDouble::Reply noBuild;
    noBuild.answer["token"] = "t";
    noBuild.answer["auth_type"] = 5;
    ServerDouble::Reply garbage;
    static const char kGarbage[] = "\xff\xfe not a message at all \x01\x02";
    garbage.rawBytes.assign(kGarbage, sizeof kGarbage - 1);
    const Case cases[] = {
        {"not trusted", login("alice"), [] {}, 4100, 53252},
        {"host name mismatch",
         login("alice", false, "localhost:" + std::to_string(m_server.port())),
         [&] {
             fs::copy_file(m_certs.caFile, host(kLinkWorkingSpace) + "/certs.pem",
                           fs::copy_options::overwrite_existing);
         },
         4100, 53254},
        {"no build in the reply", login("alice", true),
         [&] { m_server.setReplySequence("auth", {noBuild}); }, 4100, 16386},
        {"garbage reply", login("alice", true),
         [&] { m_server.setReplySequence("auth", {garbage}); }, 4100, 53248},
        {"accepted", login("alice", true), [] {}, 8192, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.serverSide();
        const PObject reply = ask(c.request);
        EXPECT_EQ(reply["status"].asInteger(), c.status) << reply.toString();
        if (c.code != 0) {
            EXPECT_EQ(reply["content"]["error"]["code"].asInteger(), c.code) << reply.toString();
        }
        EXPECT_TRUE(ask(R"({"action": "get_status"})").hasMember("status")) << "still serving";
    }
}

TEST_F(LinkCommandsTest, OnlyRootAndTheConsoleAdministratorChangeTheLinkOrQueueEvents) {
    // A task the server gave this Mac earlier, in the database of a first start.
    startDaemon();
    stopDaemon();
    {
        ASSERT_EQ(SystemDB::initialize(systemDb()), 0);
        TaskInfo task;
        task.id = 11;
        task.task_uuid = "task-11";
        task.name = "nightly";
        ASSERT_EQ(SystemDB::updateAllTasks({task}), 0);
        SystemDB::destroy();
        // The server still lists it: the task update after the link keeps it.
        m_server.setTasks({task.toPObject()});
    }
    startDaemon();
    ASSERT_EQ(ask(login("alice"), kConsoleAdmin)["status"].asInteger(), 8192u) << daemonLog();

    const std::string backup = R"({"action": "generate_event", "event_type": "backup", )"
                               R"("task_id": 11, "task_name": "nightly", "task_uuid": "task-11"})";
    EXPECT_TRUE(refused(ask(backup, kOtherUser))) << "not the console user";
    EXPECT_TRUE(refused(ask(R"({"action": "logout"})", kOtherUser)));
    EXPECT_TRUE(refused(ask(login("alice"), kOtherUser)));
    EXPECT_TRUE(refused(ask(R"({"action": "prepare_log_export"})", kOtherUser)))
        << "the copies are for the user at the console";
    EXPECT_TRUE(ask(R"({"action": "get_status"})", kOtherUser).hasMember("status"));

    const PObject queued = ask(backup, kConsoleAdmin);
    EXPECT_GT(queued["event_id"].asInteger(), 0u) << queued.toString();
    EXPECT_TRUE(
        ask(R"({"action": "generate_event", "event_type": "backup", "task_id": 12})").isNull())
        << "an unknown task";
    // Events of no task (the check before a backup) are the daemon's own.
    const dbtest::Rows events =
        dbtest::query(systemDb(), "SELECT task_id FROM backup_restore_event_table "
                                  "WHERE task_id != 0;");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0][0], "11");

    // Only the link steps of the desktop application may be redirected.
    EXPECT_TRUE(
        ask(R"({"action": "redirect", "content": {"type": "routine", "subaction": "heart_beat"}})")
            .isNull());
    EXPECT_TRUE(
        ask(R"({"action": "redirect", "content": {"type": "auth", "subaction": "auth_by_token"}})")
            .isNull());
    EXPECT_NE(daemonLog().find("Refused action 'generate_event' from uid 502"), std::string::npos);
}

// The shutdown notice, which the daemon never queues itself, is redirected to
// its handler on a worker for root and the console administrator only.
TEST_F(LinkCommandsTest, ARedirectedShutdownNoticeRunsItsHandlerForPrivilegedCallersOnly) {
    // The handler's only trace is its line at level info.
    fs::create_directories(host(kLinkWorkingSpace));
    vanetest::writeFile(host(kLinkWorkingSpace) + "/service.debug", "default_component=6\n");
    startDaemon();
    const std::string notice =
        R"({"action": "redirect", "synchronization": true, "content": {"type": "shutdown"}})";
    const auto handled = [&] {
        size_t count = 0;
        const std::string log = daemonLog();
        for (size_t at = log.find("): ShutdownHandler"); at != std::string::npos;
             at = log.find("): ShutdownHandler", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(refused(ask(notice, kOtherUser)));
    EXPECT_NE(daemonLog().find("Refused action 'redirect' from uid 502"), std::string::npos);
    EXPECT_EQ(handled(), 0u);

    for (uid_t caller : {uid_t(0), kConsoleAdmin}) {
        SCOPED_TRACE(caller);
        const size_t before = handled();
        // Answered once the command has left the queue: its handler has run.
        const PObject answer = ask(notice, caller);
        EXPECT_FALSE(answer.isNull());
        EXPECT_FALSE(refused(answer));
        EXPECT_TRUE(vanetest::waitUntil([&] { return handled() == before + 1; })) << daemonLog();
    }
}

TEST_F(LinkCommandsTest, ARestartedDaemonLinksAgainWithItsTokenAndRefusesAChangedCertificate) {
    startDaemon();
    ASSERT_EQ(ask(login("alice", true))["status"].asInteger(), 8192u);
    ASSERT_TRUE(vanetest::waitUntil([&] { return tokenLogins() >= 1; }))
        << "the session's token login";
    stopDaemon();

    const size_t before = tokenLogins();
    const size_t tokensIssued = m_server.tokens().size();
    startDaemon();
    EXPECT_TRUE(vanetest::waitUntil([&] { return tokenLogins() > before; }));
    EXPECT_EQ(m_server.tokens().size(), tokensIssued) << "no new password login";
    EXPECT_EQ(status(), 8192u);

    // The accepted certificate is pinned: another one, not trusted either, is
    // refused at the next token login.
    vanetest::TestPki rogue(m_certDir.path(), "rogue",
                            vanetest::CertSpec{"127.0.0.1", {}, {"127.0.0.1"}, false}, true);
    m_server.switchCertificate(rogue.certFile, rogue.keyFile);
    stopDaemon();
    startDaemon();
    PObject reply;
    EXPECT_TRUE(vanetest::waitUntil([&] {
        reply = ask(R"({"action": "get_status"})");
        return reply["status"].asInteger() == 61440u;
    })) << reply.toString();
    EXPECT_EQ(reply["content"]["error"]["code"].asInteger(), 53253u) << reply.toString();
}

// A pin stored by an older release (the signature text alone) is bound on
// disk to the first certificate that matches it, at once: from then on, and
// after a restart, a forgery carrying the pinned signature bytes with another
// key never gets a request with the session's token (the search for a way to
// the server asks any certificate, without a token, who it is).
TEST_F(LinkCommandsTest, AnOlderPinIsStoredWithTheFirstCertificateAndHoldsAfterARestart) {
    startDaemon();
    ASSERT_EQ(ask(login("alice", true))["status"].asInteger(), 8192u);
    ASSERT_TRUE(vanetest::waitUntil([&] { return tokenLogins() >= 1; }));
    stopDaemon();
    const std::string pinQuery =
        "SELECT value FROM system_table WHERE key = 'ssl_certificate_sha256';";
    const dbtest::Rows genuine = dbtest::query(systemDb(), pinQuery);
    ASSERT_EQ(genuine.size(), 1u);
    ASSERT_EQ(genuine[0][0], genuine[0][0].substr(0, 64) + " " + m_certs.signature);
    // As an older release left it.
    dbtest::query(systemDb(), "DELETE FROM system_table WHERE key = 'ssl_certificate_sha256';");

    const size_t before = tokenLogins();
    startDaemon();
    EXPECT_TRUE(vanetest::waitUntil([&] { return tokenLogins() > before; }));
    EXPECT_TRUE(vanetest::waitUntil([&] { return dbtest::query(systemDb(), pinQuery) == genuine; }))
        << "stored at the first contact, not at the next write of the link";

    // The running daemon refuses the forgery on every new connection.
    m_server.switchCertificate(m_certs.forgedCertFile, m_certs.forgedKeyFile);
    const size_t switchedAt = m_server.connections().size();
    EXPECT_TRUE(
        vanetest::waitUntil([&] { return m_server.connections().size() > switchedAt + 2; }));
    const auto forgedRequests = [&] {
        std::vector<std::string> actions;
        for (const auto &received : m_server.journal()) {
            const std::string action = received.request["action"].asString();
            if (received.connection >= switchedAt && received.tls &&
                !received.request["token"].asString().empty()) {
                actions.push_back(action);
            }
        }
        return actions;
    };
    EXPECT_TRUE(forgedRequests().empty()) << forgedRequests().front();

    stopDaemon();
    EXPECT_EQ(dbtest::query(systemDb(), pinQuery), genuine);
    startDaemon();
    PObject reply;
    EXPECT_TRUE(vanetest::waitUntil([&] {
        reply = ask(R"({"action": "get_status"})");
        return reply["status"].asInteger() == 61440u;
    })) << reply.toString();
    EXPECT_EQ(reply["content"]["error"]["code"].asInteger(), 53253u) << reply.toString();
    EXPECT_TRUE(forgedRequests().empty()) << forgedRequests().front();
}

TEST_F(LinkCommandsTest, ACancelledLinkIsForgottenInMemoryAndOnDisk) {
    startDaemon();
    ASSERT_EQ(ask(login("alice"))["status"].asInteger(), 8192u);
    const PObject cancelled = ask(R"({"action": "redirect", "synchronization": true, )"
                                  R"("content": {"type": "auth", "subaction": "cancel_auth"}})");
    EXPECT_EQ(cancelled["status"].asInteger(), 4097u) << cancelled.toString();
    EXPECT_TRUE(vanetest::waitUntil([&] {
        return status() == 4097u &&
               dbtest::query(systemDb(), "SELECT * FROM connection_table;").empty();
    })) << "a restart would otherwise bring the cancelled link back";
    stopDaemon();
    startDaemon();
    EXPECT_EQ(status(), 4097u);
}

TEST_F(LinkCommandsTest, ThePortalLinkComesFromTheLinkedServerOrSaysWhyNot) {
    startDaemon();
    ASSERT_EQ(ask(login("alice"))["status"].asInteger(), 8192u);

    ServerDouble::Reply portal;
    portal.answer["url"] = "https://127.0.0.1/portal";
    m_server.setReply("get_portal_link", portal);
    PObject reply = ask(R"({"action": "get_portal_link"})", 501);
    EXPECT_EQ(reply["url"].asString(), "https://127.0.0.1/portal") << reply.toString();
    bool asked = false;
    for (const auto &received : m_server.journal()) {
        if (received.request["action"].asString() == "get_portal_link") {
            EXPECT_TRUE(received.tls);
            EXPECT_EQ(received.request["address"].asString(), "127.0.0.1");
            asked = true;
        }
    }
    EXPECT_TRUE(asked);

    // Refused by a server that is no longer the linked one. The session's
    // first token login follows the link at once; were it to meet the other
    // server, the daemon would drop the link before the question is asked.
    EXPECT_TRUE(vanetest::waitUntil([&] {
        for (const auto &received : m_server.journal()) {
            if (received.request["action"].asString() == "auth" &&
                received.request.hasMember("token")) {
                return true;
            }
        }
        return false;
    }));
    ServerDouble::Reply refused;
    refused.answer["error"]["code"] = 1;
    m_server.setReply("get_portal_link", refused);
    m_server.setServerId("another-server");
    reply = ask(R"({"action": "get_portal_link"})", 501);
    EXPECT_EQ(reply["error"]["code"].asInteger(), 53250u) << reply.toString();

    m_server.goDown();
    reply = ask(R"({"action": "get_portal_link"})", 501);
    EXPECT_EQ(reply["error"]["code"].asInteger(), 53248u) << reply.toString();
    m_server.comeBack();
}

// The time a request has to arrive is scaled down less here, so that a loaded
// machine answering slowly is never mistaken for a request kept waiting.
class SlowServerRequestsTest : public LinkCommandsTest {
protected:
    static constexpr int kScale = 2;
    static constexpr std::chrono::milliseconds kRequestTimeout{5000 / kScale};
    vanetest::ScopedEnv m_slowerScale{"HALCYRA_TIME_SCALE", std::to_string(kScale)};
};

// A request that waits on the server is answered beside the others: however
// many of them a user who is no administrator has out while the server is
// slow to answer, root's status comes within the time a request has to
// arrive, and the requests the daemon took on are answered once the server
// answers.
TEST_F(SlowServerRequestsTest, ManySlowRequestsOfAUserDoNotHoldTheStatusOfOthers) {
    startDaemon();
    ASSERT_EQ(ask(login("alice"))["status"].asInteger(), 8192u);
    ServerDouble::Reply portal;
    portal.answer["url"] = "https://127.0.0.1/portal";
    m_server.setReply("get_portal_link", portal);
    m_server.holdRequests("get_portal_link");
    for (const int count : {3, 30}) {
        SCOPED_TRACE(count);
        std::vector<std::future<vanetest::ClientRun>> slow;
        for (int i = 0; i < count; ++i) {
            slow.push_back(std::async(std::launch::async, [] {
                return vanetest::runLocalClient(R"({"action": "get_portal_link"})", kOtherUser);
            }));
        }
        ASSERT_TRUE(vanetest::waitUntil([&] { return m_server.heldCount() >= 2; }));

        const auto start = std::chrono::steady_clock::now();
        IPCSender sender;
        PObject request;
        request["action"] = "get_status";
        PObject reply;
        ASSERT_EQ(sender.connect(kIPCSocketPath), 0);
        EXPECT_EQ(sender.send(request, true, reply), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestTimeout);
        EXPECT_EQ(reply["status"].asInteger(), 8192u) << reply.toString();

        // Exactly the held ones go on, so that none of the next round passes.
        const auto allEnded = [&] {
            for (auto &run : slow) {
                if (run.wait_for(0s) != std::future_status::ready) {
                    return false;
                }
            }
            return true;
        };
        EXPECT_TRUE(vanetest::waitUntil([&] {
            m_server.release(m_server.heldCount());
            return allEnded();
        }));
        size_t answered = 0;
        for (auto &run : slow) {
            PObject answer;
            if (ObjectReader::fromString(run.get().output, answer) && answer.isMap() &&
                answer["url"].asString() == "https://127.0.0.1/portal") {
                ++answered;
            }
        }
        EXPECT_GE(answered, 2u);
    }
    EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInteger(), 8192u);
}

// The same Mac whose console user is no administrator.
class NonAdminConsoleTest : public LinkCommandsTest {
protected:
    std::string fixture() const override {
        std::ifstream in(vanetest::MacSandbox::fixturePath("apple-silicon"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "\"admin\": true";
        text.replace(text.find(from), from.size(), "\"admin\": false");
        const std::string path = m_certDir.path() + "/non-admin.json";
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(NonAdminConsoleTest, TheConsoleUserWhoIsNoAdministratorIsRefused) {
    startDaemon();
    // The application learns why, instead of reading an empty answer.
    for (const std::string &request :
         {login("alice"),
          std::string(R"({"action": "redirect", "synchronization": true, )"
                      R"("content": {"type": "auth", "subaction": "confirm_auth", )"
                      R"("backup_type": 1}})"),
          std::string(R"({"action": "auth_admin", "username": "alice", "password": "x"})"),
          std::string(R"({"action": "create_secure_token", "username": "ada", )"
                      R"("password": "x"})")}) {
        EXPECT_TRUE(refused(ask(request, kConsoleAdmin))) << request;
    }
    EXPECT_EQ(ask(login("alice"))["status"].asInteger(), 8192u) << "root may";
}

} // namespace
