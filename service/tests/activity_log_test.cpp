/*
 * Tests of the activity-log writers against a log database in a temporary folder and a fake clock.
 * The server time difference is set to 120, so every stored or queued entry is expected at the
 * fake wall time plus 120. SetUp and TearDown drain the upload queues, which are process-wide
 * singletons, so each test counts only its own entries. Further tests check the server-build
 * threshold with and without the login's reduction, the connection's qv id, the driver status,
 * notifications and the de-duplication of upgrade events.
 */
#include "log/activity_log.h"

#include "lib/connection/connection_manager.h"
#include "lib/utils/utils.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "threads/async_event_list.h"
#include "threads/upgrade_event.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <list>

namespace {

// A parse failure leaves a null value, which then fails any comparison with the expected members.
Json::Value parse(const std::string &text) {
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// Whole seconds of the fake clock's wall time, the unit of LogData::time.
uint64_t macNow(const macsim::Clock &clock) {
    return static_cast<uint64_t>(std::chrono::system_clock::to_time_t(clock.wallNow()));
}

class ActivityLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, LogDB::initialize(m_dir.file("log-db.sqlite")));
        // Entries queued by earlier tests in this process would otherwise be counted by this one.
        drainQueues();
        macsim::setClock(&m_clock);
        // Makes the expected entry times differ from the clock by exactly 120.
        BackupDataManager::getInstance()->setServerTimeDiff(120);
    }
    void TearDown() override {
        // Puts the real clock back before the next test.
        macsim::setClock(nullptr);
        BackupDataManager::getInstance()->setServerTimeDiff(0);
        drainQueues();
        LogDB::destroy();
    }
    static void drainQueues() {
        std::list<LogData> sink;
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
        UploadLogManager::getInstance()->getUploadResultDetailLog(sink, 100000);
    }
    // Reads back every stored entry so its count and contents can be checked.
    static std::list<LogData> stored() {
        std::list<LogData> logs;
        LogDB::dumpLogs(logs, 0, -1);
        return logs;
    }

    vanetest::TempDir m_dir;
    macsim::FakeClock m_clock;
};

TEST_F(ActivityLogTest, GeneralEntryGoesWhereTheCallerAsksOnTheServersClock) {
    Json::Value params;
    params["task_id"] = 7;
    params["name"] = "Documents";
    struct Case {
        bool upload, local;
    };
    // All four combinations, so each destination is shown to depend only on its own flag.
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "upload " << c.upload << " local " << c.local);
        // Cleared in each round, so the stored count reflects only this round's call; the queue is
        // emptied by the read below.
        LogDB::clearLogs();
        EXPECT_EQ(InsertActivityLog(vanenvk::LOG_TASK_START, params, c.upload, c.local), 0);
        const std::list<LogData> local = stored();
        std::list<LogData> queued;
        UploadLogManager::getInstance()->getUploadActivityLog(queued);
        EXPECT_EQ(local.size(), c.local ? 1u : 0u);
        EXPECT_EQ(queued.size(), c.upload ? 1u : 0u);
        for (const std::list<LogData> *list :
             {&local, static_cast<const std::list<LogData> *>(&queued)}) {
            for (const LogData &entry : *list) {
                EXPECT_EQ(entry.type, vanenvk::LOG_TASK_START);
                // The entry's time is the clock plus the server difference of 120.
                EXPECT_EQ(entry.time, macNow(m_clock) + 120);
                EXPECT_EQ(parse(entry.event), params);
                // The styled writer puts one member per line.
                EXPECT_NE(entry.event.find("\n   \"name\""), std::string::npos) << entry.event;
            }
        }
    }
}

TEST_F(ActivityLogTest, RunningTaskEntryCarriesTheRunsStampOverTheCallersMembers) {
    BackupRestoreEvent event;
    // Needs more than 32 bits, so the asUInt64 check below shows the id is kept whole.
    event.id = 0x1'0000'0005ull;
    event.running_task_id = 0x1'0000'0021ull; // the low 32 bits travel
    event.task_id = 0xFFFF'FFFFull;           // reads as -1
    event.task_uuid = "3f0c-uuid";
    event.result_id = 44;
    Json::Value params;
    // The caller's task_id 999 is replaced by the event's value; the caller's "file" member
    // survives.
    params["task_id"] = 999;
    params["file"] = "a.txt";
    ASSERT_EQ(InsertRunningTaskLog(vanenvk::LOG_TASK_FINISH, params, event, true), 0);

    const std::list<LogData> local = stored();
    ASSERT_EQ(local.size(), 1u);
    std::list<LogData> queued;
    // The detail entry is cached under the event's id, so it is read back by that id.
    UploadLogManager::getInstance()->getCachedResultDetailLog(queued, event.id);
    ASSERT_EQ(queued.size(), 1u);
    for (const LogData *entry : {&local.front(), static_cast<const LogData *>(&queued.front())}) {
        const Json::Value got = parse(entry->event);
        EXPECT_EQ(got["id"].asUInt64(), 0x1'0000'0005ull);
        EXPECT_TRUE(got["running_task_id"].isInt());
        EXPECT_EQ(got["running_task_id"].asInt(), 0x21);
        // 0xFFFFFFFF kept as a signed 32-bit value reads as -1.
        EXPECT_EQ(got["task_id"].asInt(), -1);
        EXPECT_EQ(got["task_uuid"].asString(), "3f0c-uuid");
        EXPECT_EQ(got["result_id"].asInt(), 44);
        EXPECT_EQ(got["file"].asString(), "a.txt");
        EXPECT_EQ(entry->time, macNow(m_clock) + 120);
    }

    // Without upload the entry is still stored, and nothing is queued.
    ASSERT_EQ(InsertRunningTaskLog(vanenvk::LOG_TASK_FINISH, params, event, false), 0);
    // The second entry is stored next to the first.
    EXPECT_EQ(stored().size(), 2u);
    queued.clear();
    UploadLogManager::getInstance()->getCachedResultDetailLog(queued, event.id);
    EXPECT_TRUE(queued.empty());
}

// The server's build is reduced modulo 10000 by the login before the check.
TEST(ServerTooOldTest, BoundariesAfterTheReductionOfTheLogin) {
    struct Case {
        const char *build;
        bool reduce;
        int expected;
    };
    // "3078" is the lowest accepted build. "3078x" passes because parsing stops at the first
    // non-digit. With the reduction, "13078" becomes 3078 and passes, "20000" becomes 0 and fails,
    // and "19999" becomes 9999 and passes.
    const Case cases[] = {
        {"3078", false, 0},  {"3077", false, -1}, {"9999", false, 0},  {"", false, -1},
        {"abc", false, -1},  {"0", false, -1},    {"-5", false, -1},   {"3078x", false, 0},
        {"13078", true, 0},  {"13077", true, -1}, {"20000", true, -1}, {"3078", true, 0},
        {"12999", true, -1}, {"19999", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build);
        vanetest::LogCapture log;
        const std::string build = c.reduce ? GetAgentKVOS7CompatibleBuildNumber(c.build) : c.build;
        EXPECT_EQ(CheckServerTooOld(build), c.expected);
        // The warning line is expected exactly for the failing cases.
        const bool logged = log.text().find("Server version too old ") != std::string::npos;
        EXPECT_EQ(logged, c.expected != 0) << log.text();
    }
    // A fresh capture, so the level and the exact message of one failure are checked apart from
    // the loop.
    vanetest::LogCapture log;
    CheckServerTooOld("3077");
    EXPECT_NE(log.text().find("[ERROR] "), std::string::npos);
    EXPECT_NE(log.text().find("Server version too old 3077 < 3078"), std::string::npos)
        << log.text();
}

TEST(ControlUtilTest, QvIdDriverStatusAndUpgradeEvent) {
    ConnectionInfo info;
    info.server_name = "backup.test";
    info.server_ip = "127.0.0.1";
    info.server_port = 1;
    info.qv_id = "qv-77";
    // Only the qv id matters here; the rest fills a connection to set.
    ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
    std::string qvId;
    EXPECT_EQ(GetQvID(qvId), 0);
    EXPECT_EQ(qvId, "qv-77");
    ConnectionManager::getInstance().clearConnectionInfo();
    // Without a connection the call still succeeds and yields an empty id.
    EXPECT_EQ(GetQvID(qvId), 0);
    EXPECT_EQ(qvId, "");

    EXPECT_EQ(getDriverStatus(), "enable");
    EXPECT_TRUE(SendNotification("t", {{"k", "v"}}));

    AsyncEventList *list = AsyncEventList::getInstance();
    list->clearAllEvents();
    GenerateUpgradeEvent();
    // The second request is expected to add nothing: after the first event the list is empty.
    GenerateUpgradeEvent();
    AsyncEvent first;
    ASSERT_TRUE(list->getNextEvent(first));
    EXPECT_EQ(first.type, "update_agent");
    EXPECT_TRUE(first.retry);
    EXPECT_EQ(first.content["subaction"].asString(), "start");
    AsyncEvent second;
    EXPECT_FALSE(list->getNextEvent(second));
    list->clearAllEvents();
}

} // namespace
