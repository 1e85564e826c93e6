// The agent's requester against the double's session: accounts, one-time
// codes, tokens, long poll, outages, certificates, and where secrets end up.
#include "connection/server_requester.h"

#include "core/lib/log/logger.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "log/log-db.h"
#include "system-db/backup_data_manager.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using vanetest::ServerDouble;

// The account's password and one-time code. The last test scans the sandbox files for both.
const char kSessionPassword[] = "Pw-7781-secret";
const char kOtp[] = "904517";

// The request starts from these credentials; tests overwrite single fields to build the failing
// cases.
PObject authRequest(const std::string &otp) {
    PObject request;
    request["action"] = "auth";
    request["username"] = "alice";
    request["password"] = kSessionPassword;
    request["otp"] = otp;
    request["device_uuid"] = "dev-1";
    request["host_name"] = "alice-mac";
    request["os_name"] = "Mac OS 14(64-bit)(intel)";
    request["driver_status"] = getDriverStatus();
    return request;
}

// The numeric code under "error", compared against the ServerDouble constants.
uint64_t errorCode(const PObject &response) {
    return response["error"]["code"].asUInt64();
}

class ServerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        Channel::SetVerifyCAPath(m_certs.caFile);
        m_server.addAccount({"alice", kSessionPassword, kOtp, false});
        // The second account has no one-time code, and its last flag set. The confirmation test
        // expects a device and a task template from it.
        m_server.addAccount({"bob", "bob-pass-55", "", true});
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        // The token and the disconnected flag live in a shared singleton, so both are reset here
        // and in TearDown, keeping one test's state out of the next.
        BackupDataManager::getInstance()->setToken("");
        BackupDataManager::getInstance()->setDisconnected(false);
    }
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager::getInstance()->setToken("");
        BackupDataManager::getInstance()->setDisconnected(false);
    }

    // Every test request goes through requestServer with a default of 10 (the long-poll test
    // passes 30). A negative return is what the outage and certificate tests expect from a
    // transport failure.
    int send(PObject request, PObject &response, int timeout = 10) {
        return requestServer(request, response, true, timeout, "");
    }
    int sendAction(const std::string &action, PObject &response, int timeout = 10) {
        PObject request;
        request["action"] = action;
        return send(request, response, timeout);
    }

    // Links as alice, with the one-time code.
    void login() {
        PObject response;
        ASSERT_EQ(send(authRequest(kOtp), response), 0);
        ASSERT_FALSE(response.hasMember("error")) << response.toString();
        // The issued token is stored where later session actions read it.
        BackupDataManager::getInstance()->setToken(response["token"].asString());
    }

    // The declaration order matters: the folder must exist before the certificates are made in it,
    // and the certificates before the double is built from their files.
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

TEST_F(ServerSessionTest, AuthAsksForTheOneTimeCodeThenIssuesAToken) {
    struct Case {
        const char *name;
        std::string username, password, otp;
        uint64_t code;
    };
    const Case cases[] = {
        {"no one-time code", "alice", kSessionPassword, "", ServerDouble::kOtpRequired},
        {"wrong one-time code", "alice", kSessionPassword, "111111", ServerDouble::kOtpWrong},
        {"wrong password", "alice", "nope", kOtp, ServerDouble::kBadAccount},
        {"unknown user", "carol", kSessionPassword, kOtp, ServerDouble::kBadAccount},
    };
    // Each failing login has its own error code: a missing code, a wrong code, and a bad account
    // whether the password or the user name is wrong.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PObject request = authRequest(c.otp);
        request["username"] = c.username;
        request["password"] = c.password;
        PObject response;
        ASSERT_EQ(send(request, response), 0);
        EXPECT_EQ(errorCode(response), c.code);
    }
    // No failed attempt may leave a token behind at the double.
    EXPECT_TRUE(m_server.tokens().empty());

    login();
    const std::string token = BackupDataManager::getInstance()->getToken();
    ASSERT_EQ(m_server.tokens(), std::vector<std::string>{token});
    // A session action with the token passes; one without is refused.
    PObject response;
    ASSERT_EQ(sendAction("heart_beat", response), 0);
    EXPECT_FALSE(response.hasMember("error"));
    // An unknown token gets a protocol error, not a transport failure, so send still returns 0.
    BackupDataManager::getInstance()->setToken("forged");
    ASSERT_EQ(sendAction("heart_beat", response), 0);
    EXPECT_EQ(errorCode(response), static_cast<uint64_t>(ServerDouble::kTokenUnknown));

    // Token login, then unlink: the token is gone.
    BackupDataManager::getInstance()->setToken(token);
    PObject byToken;
    byToken["action"] = "auth";
    byToken["username"] = "alice";
    // With "init" set and no password, the stored token alone logs in, and the answer carries the
    // same token back.
    byToken["init"] = 1;
    ASSERT_EQ(send(byToken, response), 0);
    EXPECT_EQ(response["token"].asString(), token);
    EXPECT_EQ(response["auth_type"].asInteger(), 5u);
    // The test expects the double's reported build to pass the agent's too-old check.
    EXPECT_EQ(CheckServerTooOld(response["server"]["package_version"]["build"].asString()), 0);
    // Unlinking removes the token at the double, so the same token is refused afterwards.
    ASSERT_EQ(sendAction("unlink_connection", response), 0);
    EXPECT_TRUE(m_server.tokens().empty());
    ASSERT_EQ(sendAction("heart_beat", response), 0);
    EXPECT_EQ(errorCode(response), static_cast<uint64_t>(ServerDouble::kTokenUnknown));
}

TEST_F(ServerSessionTest, AccountNeedingConfirmationGetsATemplateAndDevice) {
    PObject request = authRequest("");
    request["username"] = "bob";
    request["password"] = "bob-pass-55";
    PObject response;
    ASSERT_EQ(send(request, response), 0);
    // This account does not get auth_type 5, the type the token login above receives.
    EXPECT_NE(response["auth_type"].asInteger(), 5u);
    // The temporary device is named after the host_name sent in the request.
    EXPECT_EQ(response["temp_device"]["name"].asString(), "alice-mac");
    EXPECT_TRUE(response["task_template"].hasMember("task_name"));
    // confirm_auth is sent with the token from this first answer.
    BackupDataManager::getInstance()->setToken(response["token"].asString());
    PObject confirm;
    confirm["action"] = "confirm_auth";
    confirm["backup_type"] = 1;
    confirm["connect_type"] = 0;
    ASSERT_EQ(send(confirm, response), 0);
    EXPECT_FALSE(response.hasMember("error"));
}

TEST_F(ServerSessionTest, RoutineActionsAnswerWithTheirKeys) {
    login();
    struct Case {
        const char *action;
        const char *key; // a member the answer must hold; "" for none
    };
    const Case cases[] = {
        {"get_portal_link", "url"},
        {"get_timezone", "epoch"},
        {"get_task", "task_list"},
        {"get_running_task", "running_task_list"},
        {"get_running_task_result", "running_task_result"},
        {"get_backup_bandwidth", "backup_bandwidth"},
        {"get_log", "logs"},
        {"pull_event", "event_list"},
        {"act_client_result", ""},
        {"update_cached_setting", ""},
        {"client_trigger", ""},
        {"upload_debug", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        PObject response;
        ASSERT_EQ(sendAction(c.action, response), 0);
        EXPECT_FALSE(response.hasMember("error")) << response.toString();
        // An empty key means the answer is checked only for the absence of an error.
        if (*c.key != '\0') {
            EXPECT_TRUE(response.hasMember(c.key)) << response.toString();
        }
    }

    PObject done;
    done["action"] = "done_event";
    done["done_events"].asArray().resize(2);
    done["done_events"][size_t(0)] = 7;
    done["done_events"][size_t(1)] = 9;
    PObject response;
    ASSERT_EQ(send(done, response), 0);
    // The double keeps the acknowledged event ids in the order they were sent.
    EXPECT_EQ(m_server.doneEvents(), (std::vector<uint64_t>{7, 9}));

    PObject report;
    report["action"] = "log_report";
    report["logs"].asArray().resize(1);
    report["logs"][size_t(0)]["log_type"] = 1101;
    ASSERT_EQ(send(report, response), 0);
    ASSERT_EQ(m_server.reportedLogs().size(), 1u);

    PObject admin;
    admin["action"] = "auth_admin";
    admin["username"] = "alice";
    admin["password"] = kSessionPassword;
    ASSERT_EQ(send(admin, response), 0);
    // auth_admin checks the one-time code just as auth does: without it the answer is the same
    // code-required error.
    EXPECT_EQ(errorCode(response), static_cast<uint64_t>(ServerDouble::kOtpRequired));
    admin["otp"] = kOtp;
    ASSERT_EQ(send(admin, response), 0);
    EXPECT_FALSE(response.hasMember("error"));
}

TEST_F(ServerSessionTest, LongPollIsHeldUntilAnEventIsRaised) {
    login();
    // The first poll is held for 200 ms with no event, so it must come back with has_event 0.
    m_server.setLongPollHold(std::chrono::milliseconds(200));
    PObject poll;
    poll["action"] = "long_poll";
    poll["timeout"] = 400;
    PObject response;
    ASSERT_EQ(send(poll, response, 30), 0);
    EXPECT_EQ(response["has_event"].asInteger(), 0u);

    m_server.setLongPollHold(std::chrono::seconds(20));
    std::thread raiser([this] {
        // The second poll has arrived (an event raised before the hold starts
        // answers it as well).
        m_server.waitUntil([this] {
            size_t polls = 0;
            for (const auto &entry : m_server.journal())
                polls += entry.request["action"].asString() == "long_poll" ? 1 : 0;
            return polls == 2;
        });
        PObject event;
        event["action"] = "get_log";
        event["id"] = 31;
        m_server.raiseHasEvent({event});
    });
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send(poll, response, 30), 0);
    raiser.join();
    // With a 20-second hold, an answer in under 10 seconds can only come from the raised event.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(response["has_event"].asInteger(), 1u);
    ASSERT_EQ(sendAction("pull_event", response), 0);
    ASSERT_EQ(response["event_list"].asArray().size(), 1u);
    // The event raised by the thread is the one pull_event hands out, id included.
    EXPECT_EQ(response["event_list"][size_t(0)]["id"].asInteger(), 31u);
}

TEST_F(ServerSessionTest, GoingDownFailsInTransportAndComingBackServesAgain) {
    login();
    PObject response;
    m_server.goDown();
    EXPECT_LT(sendAction("heart_beat", response), 0);
    // A transport failure sets the shared disconnected flag; SetUp and TearDown reset it.
    EXPECT_TRUE(BackupDataManager::getInstance()->isDisconnected());
    m_server.comeBack();
    // After comeBack the same stored token works again without a new login.
    EXPECT_EQ(sendAction("heart_beat", response), 0);
    EXPECT_FALSE(response.hasMember("error"));
}

TEST_F(ServerSessionTest, SwitchedCertificateIsRefusedByTheAgent) {
    login();
    // A certificate of another authority, which the agent does not trust.
    std::filesystem::create_directories(m_dir.file("other"));
    // The new certificate has the same host name but a different authority, so only the trust
    // check can reject it.
    const vanetest::TestCertificates other =
        vanetest::TestCertificates::make(m_dir.file("other"), "backup.test", {"backup.test"});
    m_server.switchCertificate(other.certFile, other.keyFile);
    ConnectionManager::getInstance().clearConnectionInfo();
    ConnectionInfo info;
    info.server_name = "backup.test";
    info.server_ip = "127.0.0.1";
    info.server_port = m_server.port();
    ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
    PObject response;
    EXPECT_LT(sendAction("heart_beat", response), 0);
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// After a session that sends passwords, one-time codes and tokens, none of
// them is in any file of the sandbox: logs, the activity-log database, the
// server's journal.
TEST_F(ServerSessionTest, NoSecretInAnySandboxFile) {
    const std::string sandbox = m_dir.file("sandbox");
    std::filesystem::create_directories(sandbox);
    const std::string levels = sandbox + "/service.debug";
    { std::ofstream(levels) << "default_component=7\nserver_requester=7\n"; }
    Logger::Initialize(Logger::TYPE_FILE, sandbox + "/log.txt", levels, "", 70, 1);
    ASSERT_EQ(LogDB::initialize(sandbox + "/log-db.sqlite"), 0);
    m_server.setJournalFile(sandbox + "/server-journal.txt");

    PObject response;
    // This first attempt sends the password without a code, so the password reaches the logs on
    // its own as well.
    ASSERT_EQ(send(authRequest(""), response), 0); // asks for the code
    login();
    const std::string token = BackupDataManager::getInstance()->getToken();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(sendAction("heart_beat", response), 0);
    PObject proxy;
    proxy["action"] = "get_task";
    // The proxy password and the nested NVQ_PSWD value are extra secrets, placed deep in the
    // request.
    proxy["content"]["proxy_password"] = "proxy-pw-3341";
    proxy["content"]["content"]["NVQ_PSWD"] = "nvq-pw-9912";
    ASSERT_EQ(send(proxy, response), 0);
    Json::Value failure;
    failure["error_code"] = 4101;
    // The activity-log entry puts a record in the log database, so the scan also covers that file.
    InsertActivityLog(vanenvk::LOG_TASK_START, failure, false, true);
    m_server.goDown();
    EXPECT_LT(sendAction("heart_beat", response), 0); // the failure line carries the request
    m_server.comeBack();

    // The logger and the log database are shut down before the scan, so nothing writes to the
    // files while they are read.
    Logger::Destroy("DEFAULT");
    LogDB::destroy();

    // The token is read at run time, so the scan also covers a value the double generated.
    const std::string secrets[] = {kSessionPassword, kOtp, token, "proxy-pw-3341", "nvq-pw-9912"};
    size_t files = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(sandbox)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        const std::string text = readAll(entry.path());
        for (const std::string &secret : secrets)
            EXPECT_EQ(text.find(secret), std::string::npos)
                << secret << " found in " << entry.path();
    }
    // At least three files must be scanned (log, log database, journal), so the loop cannot pass
    // by finding nothing.
    EXPECT_GE(files, 3u);
    // The redaction marker proves that the journal did record the password field, only masked.
    EXPECT_NE(readAll(sandbox + "/server-journal.txt").find("\"password\": \"<redacted>\""),
              std::string::npos);
    // The log does hold request lines, so the missing secrets are masked rather than never logged.
    EXPECT_NE(readAll(sandbox + "/log.txt").find("send request"), std::string::npos);
    for (const char *name : {"/log.txt", "/server-journal.txt"}) {
        struct stat info {};
        ASSERT_EQ(::stat((sandbox + name).c_str(), &info), 0);
        // Both files must be readable and writable by their owner only.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
    }
}

} // namespace
