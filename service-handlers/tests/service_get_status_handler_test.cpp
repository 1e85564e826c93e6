#include "service-handlers/service_get_status_handler.h"

#include "lib/connection/connection_info.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

BackupDataManager &statusState() {
    return *BackupDataManager::getInstance();
}

PObject parseStatus(const std::string &json) {
    PObject object;
    EXPECT_TRUE(ObjectReader::fromString(json, object)) << json;
    return object;
}

// Every string value and map key in the object, unmasked.
void collectStrings(const PObject &object, std::vector<std::string> &out) {
    if (object.isString()) {
        out.push_back(object.asString());
    } else if (object.isArray()) {
        for (const PObject &element : object.asArray()) {
            collectStrings(element, out);
        }
    } else if (object.isMap()) {
        for (const std::string &key : object.getMembers()) {
            out.push_back(key);
            collectStrings(object[key], out);
        }
    }
}

// An open activity-log database in a folder of its own, and a service state
// put back to a plain idle daemon afterwards.
class ServiceGetStatusHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0); }
    void TearDown() override {
        LogDB::destroy();
        statusState().setServiceData(BackupDataManager::TYPE_BOTH, 0, PObject());
        statusState().setServerTimeDiff(0);
        statusState().setLastBackupResult(BackupResult());
        statusState().setNextBackupTime(0);
    }

    // Entries with times 1000, 1001, ...; returns their ids, oldest first.
    std::vector<int> addLogs(int count) {
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            LogData entry;
            entry.time = 1000 + i;
            entry.type = vanenvk::LOG_TASK_FINISH;
            entry.event = "{\"task_name\":\"t" + std::to_string(i) + "\"}";
            EXPECT_EQ(LogDB::insertLog(entry), 0);
        }
        std::list<LogData> all;
        LogDB::dumpLogs(all, 0, -1);
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            ids.push_back(it->id);
        }
        return ids;
    }

    PObject ask(const std::string &requestJson) {
        PObject reply;
        EXPECT_EQ(ServiceGetStatusHandler().handle(parseStatus(requestJson), reply), 0);
        return reply;
    }

    vanetest::TempDir m_dir;
};

TEST_F(ServiceGetStatusHandlerTest, ContentIsACopyOfTheStoredContentWithTheReportAdded) {
    PObject stored =
        parseStatus(R"({"error": {"code": 4106}, "last_backup_result": "old", "keep": 1})");
    statusState().setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_ERROR, stored);

    const PObject reply = ask(R"({"action": "get_status"})");

    EXPECT_EQ(reply["status"].asInteger(), 61440u);
    EXPECT_EQ(reply["content"]["error"]["code"].asInteger(), 4106u);
    EXPECT_EQ(reply["content"]["keep"].asInteger(), 1u);
    EXPECT_TRUE(reply["content"]["last_backup_result"].isMap()) << "a stored key is replaced";
    EXPECT_FALSE(reply["content"].hasMember("logs"));
    EXPECT_FALSE(reply["content"].hasMember("log_count"));
    EXPECT_FALSE(reply["content"].hasMember("next_backup_time"));

    ServiceStatus status = 0;
    PObject after;
    statusState().getServiceData(BackupDataManager::TYPE_SERVICE, status, after);
    EXPECT_EQ(after.toString(), stored.toString()) << "the stored content is not changed";
}

TEST_F(ServiceGetStatusHandlerTest, LastBackupTimeIsTurnedIntoTheMacsClock) {
    struct Case {
        uint64_t serverTime;
        int64_t diff;
        uint64_t sent;
    };
    const Case cases[] = {
        {0, 3600, 0},
        {1700000000, 3600, 1699996400},
        {1700000000, -60, 1700000060},
    };
    for (const Case &c : cases) {
        statusState().setServerTimeDiff(c.diff);
        statusState().setLastBackupResult(BackupResult{c.serverTime, "success"});
        const PObject result = ask(R"({"action": "get_status"})")["content"]["last_backup_result"];
        EXPECT_EQ(result["last_success_time"].asUInt64(), c.sent) << c.serverTime;
        EXPECT_EQ(result["last_backup_status"].asString(), "success");
    }
}

TEST_F(ServiceGetStatusHandlerTest, TransferIsReportedWhileBackingUpOrRestoring) {
    macsim::ScopedFakeClock clock;
    clock->advance(std::chrono::seconds(5));
    statusState().setTransferProgress(300, 1000, 24);
    uint64_t current = 0;
    uint64_t total = 0;
    int speed = 0;
    statusState().getTransferInfo(current, total, speed);

    // Every status word the daemon stores, with its value as the desktop
    // application knows it, the category it switches on, and whether that
    // category reports a transfer.
    struct Case {
        ServiceStatus status;
        int wireValue;
        int category;
        bool transfer;
    };
    const Case cases[] = {
        {SERVICE_STATUS_NONE, 0, 0, false},
        {SERVICE_STATUS_NOT_LINKED, 4097, 1, false},
        {SERVICE_STATUS_LOGIN_RUNNING, 4098, 1, false},
        {SERVICE_STATUS_LOGIN_CONFIRM, 4099, 1, false},
        {SERVICE_STATUS_LOGIN_FAILED, 4100, 1, false},
        {SERVICE_STATUS_IDLE, 8192, 2, false},
        {SERVICE_STATUS_LINK_EDIT, 8193, 2, false},
        {SERVICE_STATUS_BACKUP_INIT, 12289, 3, true},
        {SERVICE_STATUS_BACKUP_SNAPSHOT_READY, 12290, 3, true},
        {SERVICE_STATUS_BACKUP_TRANSFER, 12291, 3, true},
        {SERVICE_STATUS_RESTORING, 16384, 4, true},
        {SERVICE_STATUS_WINDOW_DENIED, 20481, 5, false},
        {SERVICE_STATUS_ERROR, 61440, 15, false},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(c.status, c.wireValue);
        ASSERT_EQ((c.status & kServiceStatusCategoryMask) >> 12, c.category) << c.status;
        // Written for both entries at once, as the session start does.
        statusState().setServiceData(BackupDataManager::TYPE_BOTH, c.status, PObject());
        ServiceStatus login = -1;
        PObject ignored;
        statusState().getServiceData(BackupDataManager::TYPE_AUTH, login, ignored);
        EXPECT_EQ(login, c.wireValue);
        EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInt32(), c.wireValue);
        const PObject content = ask(R"({"action": "get_status"})")["content"];
        ASSERT_EQ(content.hasMember("transfer"), c.transfer) << c.status;
        if (c.transfer) {
            EXPECT_EQ(content["transfer"]["progress"].asUInt64(), 300u);
            EXPECT_EQ(content["transfer"]["total"].asUInt64(), 1024u);
            EXPECT_EQ(content["transfer"]["speed"].asInt32(), speed);
        }
    }
}

TEST_F(ServiceGetStatusHandlerTest, LogsNewerThanTheClientsAreSentNewestFirst) {
    const std::vector<int> ids = addLogs(20);
    statusState().setServerTimeDiff(100);

    struct Case {
        std::string request;
        size_t count;
        int newestIndex;
    };
    const std::string after = std::to_string(ids[4]);
    const Case cases[] = {
        {R"({"log_id": )" + after + R"(, "log_limit": 5})", 5, 19},
        {R"({"log_id": )" + after + R"(, "log_limit": -1})", 15, 19},
        {R"({"log_id": )" + after + "}", 15, 19},
        {R"({"log_id": )" + std::to_string(ids.back()) + "}", 0, -1},
        {R"({"log_id": "not a number", "log_limit": 3})", 3, 19},
        {R"({"log_id": 0, "log_limit": "x"})", 0, -1},
    };
    for (const Case &c : cases) {
        const PObject content = ask(c.request)["content"];
        ASSERT_TRUE(content["logs"].isArray()) << c.request;
        const PObject::array_type &logs = content["logs"].asArray();
        ASSERT_EQ(logs.size(), c.count) << c.request;
        EXPECT_EQ(content["log_count"].asInteger(), 20u) << c.request;
        for (size_t i = 0; i < logs.size(); ++i) {
            const int index = c.newestIndex - static_cast<int>(i);
            EXPECT_EQ(logs[i]["id"].asInt32(), ids[index]) << c.request;
            EXPECT_EQ(logs[i]["time"].asUInt64(), uint64_t(1000 + index - 100)) << c.request;
            EXPECT_EQ(logs[i]["type"].asInteger(), 1102u);
            EXPECT_EQ(logs[i]["event"].asString(),
                      "{\"task_name\":\"t" + std::to_string(index) + "\"}");
        }
    }
}

TEST_F(ServiceGetStatusHandlerTest, NextBackupTimeOnlyWhenOneIsScheduled) {
    EXPECT_FALSE(ask("{}")["content"].hasMember("next_backup_time"));
    statusState().setNextBackupTime(1700003600);
    EXPECT_EQ(ask("{}")["content"]["next_backup_time"].asUInt64(), 1700003600u);
}

TEST_F(ServiceGetStatusHandlerTest, AFailingLogReadEndsTheReplyEarly) {
    statusState().setServiceData(BackupDataManager::TYPE_SERVICE, 12291, PObject());
    statusState().setNextBackupTime(1700003600);
    LogDB::destroy();

    const PObject reply = ask(R"({"action": "get_status", "log_id": 0})");

    EXPECT_EQ(reply.getMembers(), (std::vector<std::string>{"content", "status"}));
    EXPECT_EQ(reply["content"].getMembers(),
              (std::vector<std::string>{"last_backup_result", "transfer"}));
}

TEST_F(ServiceGetStatusHandlerTest, LinkAndProxyUseTheSettingsKeysAndNeverCarryThePassword) {
    ConnectionInfo link;
    link.server_name = "backup.example.test:5510";
    link.server_ip = "127.0.0.1";
    link.server_port = 5510;
    link.username = "admin";
    link.password = "account secret";
    link.token = "session token";
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.active_auth = true;
    proxy.proxy_ip = "127.0.0.1";
    proxy.proxy_port = 3128;
    proxy.user_name = "proxy user";
    proxy.password = "proxy secret";
    proxy.domain = "CORP";
    proxy.host = "MAC1";
    ConnectionManager::getInstance().setConnectionInfo(link, proxy);

    PObject reply;
    ServiceGetStatusHandler().handle(parseStatus(R"({"action": "get_status"})"), reply);
    ConnectionManager::getInstance().clearConnectionInfo();

    EXPECT_EQ(reply["connection"].getMembers(),
              (std::vector<std::string>{"address", "port", "username"}));
    EXPECT_EQ(reply["connection"]["address"].asString(), "backup.example.test:5510");
    EXPECT_EQ(reply["connection"]["username"].asString(), "admin");
    EXPECT_EQ(reply["connection"]["port"].asInteger(), 5510u);

    const PObject &settings = reply["proxy"];
    EXPECT_TRUE(settings["use_proxy"].asBool());
    EXPECT_FALSE(settings["use_sys_proxy"].asBool());
    EXPECT_TRUE(settings["active_auth"].asBool());
    EXPECT_EQ(settings["proxy_ip"].asString(), "127.0.0.1");
    EXPECT_EQ(settings["proxy_port"].asInteger(), 3128u);
    EXPECT_EQ(settings["proxy_username"].asString(), "proxy user");
    EXPECT_EQ(settings["domain"].asString(), "CORP");
    EXPECT_EQ(settings["host"].asString(), "MAC1");
    EXPECT_TRUE(settings["proxy_password"].isString());
    EXPECT_EQ(settings["proxy_password"].asString(), "");
    EXPECT_TRUE(settings["has_proxy_password"].asBool());

    // Nowhere in the reply, under any key. The text forms mask password-like
    // keys, so the values themselves are searched.
    std::vector<std::string> texts;
    collectStrings(reply, texts);
    for (const std::string &text : texts) {
        for (const char *secret : {"account secret", "proxy secret", "session token"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

} // namespace
