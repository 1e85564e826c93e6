// The backup-window loop and the bandwidth update of a linked agent against
// the server double, in process.
#include "event-handlers/async/auth_handler.h"
#include "event-handlers/async/backup_window_handler.h"
#include "event-handlers/async/update_backup_bandwidth_handler.h"

#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <string>
#include <thread>
#include <vector>

namespace {

using vanetest::ServerDouble;
using namespace std::chrono_literals;

// alice's password for the login done in SetUp.
const char kWindowPassword[] = "Pw-4410-window";
// backup_type values. The first test shows that a closing window pauses kPausable tasks and later
// resumes them, while kNotPausable tasks are cancelled and never resumed.
constexpr int kPausable = 2;
constexpr int kNotPausable = 1;

BackupDataManager *windowState() {
    return BackupDataManager::getInstance();
}

// Schedule JSON whose backup_window holds one character per hour of the week (7 × 24 = 168). All
// '0' keeps the window closed all week, and all '1' keeps it open.
std::string windowed(char everyHour) {
    return R"({"schedule_setting_type": 1, "run_hour": 9, "run_min": 30, "run_weekday": [1],)"
           R"( "enable_backup_window": true, "backup_window": ")" +
           std::string(168, everyHour) + "\"}";
}

// The name "task N" is what the resume log entry is searched for.
TaskInfo task(uint64_t id, int backupType, const std::string &schedule) {
    TaskInfo info;
    info.id = id;
    info.name = "task " + std::to_string(id);
    info.task_uuid = "uuid-" + std::to_string(id);
    info.backup_type = backupType;
    info.sched_content = schedule;
    return info;
}

// Turns a JSON array of task ids into a vector so the tests can compare with EXPECT_EQ.
std::vector<unsigned long long> ids(const PObject &array) {
    std::vector<unsigned long long> out;
    for (const PObject &id : array.asArray()) {
        out.push_back(id.asUInt64());
    }
    return out;
}

// SetUp links alice through the real AuthHandler, so the loop runs with a valid token. It then
// drops the events that login queued so that none of them run. It sets a server time offset of
// "0".
class BackupWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        Channel::SetVerifyCAPath(m_certs.caFile);
        m_server.addAccount({"alice", kWindowPassword, "", false});
        reset();
        AsyncEvent login;
        login.type = "auth";
        login.retry = false;
        login.content["subaction"] = "auth_by_password";
        login.content["address"] = "127.0.0.1:" + std::to_string(m_server.port());
        login.content["port"] = static_cast<int>(m_server.port());
        login.content["username"] = "alice";
        login.content["password"] = kWindowPassword;
        login.content["ssl_allow_untrust"] = false;
        AuthHandler handler;
        ASSERT_EQ(handler.handle(login), 0);
        AsyncEventList::getInstance()->clearAllEvents();
        windowState()->setServerTimeOffset("0");
    }
    // The loop is stopped before anything it reads is reset. The abort flag is shared process
    // state, so it is cleared for the next test.
    void TearDown() override {
        stopLoop();
        windowState()->setServiceAbort(false, ABORT_REASON_NONE);
        reset();
        LogDB::destroy();
        SystemDB::destroy();
    }
    // Also clears the denied flags for ids 1 to 3, which these tests use. The upload log is
    // drained before it is cleared, so no entry carries over into a later count.
    void reset() {
        ConnectionManager::getInstance().clearConnectionInfo();
        windowState()->setToken("");
        windowState()->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_NONE, PObject());
        windowState()->setServerTimeOffset("");
        windowState()->clearAllTaskInfos();
        for (uint64_t id : {1, 2, 3}) {
            windowState()->setTaskDeniedByBackupWindow(id, false);
        }
        windowState()->setBackupBandwidth(0);
        AsyncEventList::getInstance()->clearAllEvents();
        BackupRestoreEventList::getInstance()->clearAllEvents();
        std::list<LogData> sink;
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
        UploadLogManager::getInstance()->clear();
    }

    // The handler returns only when its loop ends. m_result is written on that thread and read
    // only after join.
    void startLoop() {
        m_loop = std::thread([this] {
            BackupWindowHandler handler;
            m_result = handler.handle(AsyncEvent());
        });
    }
    // The abort flag must be set before the wake-up, so that a loop blocked waiting for a
    // notification sees it and returns.
    void stopLoop() {
        if (m_loop.joinable()) {
            windowState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
            ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
            m_loop.join();
        }
    }

    // Only client_trigger requests, in the order the server received them.
    std::vector<PObject> triggers() const {
        std::vector<PObject> found;
        for (const auto &received : m_server.journal()) {
            if (received.request["action"].asString() == "client_trigger") {
                found.push_back(received.request);
            }
        }
        return found;
    }
    // Wakes the loop until the server has had `count` triggers. A wake-up that
    // comes while the loop is inside a pass is lost, so it is repeated.
    bool waitForTriggers(size_t count) {
        return vanetest::waitUntil([&] {
            ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
            std::this_thread::sleep_for(5ms);
            return triggers().size() >= count;
        });
    }

    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    std::thread m_loop;
    int m_result = -1;
};

// Both windows start closed: task 1 has a backup waiting for its window, and task 2 cannot be
// paused.
TEST_F(BackupWindowTest, AClosingWindowPausesOrCancelsAndAnOpeningOneResumesOnlyPausableTasks) {
    vanetest::LogCapture log;
    windowState()->updateAllTaskInfos(
        {task(1, kPausable, windowed('0')), task(2, kNotPausable, windowed('0'))});
    // Task 1's backup waits for its window to open.
    BackupRestoreEvent waiting;
    // This waiting backup is the run that the local resume log line belongs to (see
    // running_task_id below).
    waiting.task_id = 1;
    waiting.task_name = "task 1";
    waiting.event_type = EVENT_TYPE_BACKUP;
    BackupRestoreEventList::getInstance()->addEvent(waiting);
    startLoop();

    ASSERT_TRUE(waitForTriggers(1));
    PObject first = triggers()[0];
    EXPECT_EQ(first["subaction"].asString(), "pause_resume_cancel_backup_task");
    EXPECT_EQ(ids(first["pause_tasks"]), std::vector<unsigned long long>{1});
    EXPECT_EQ(ids(first["cancel_tasks"]), std::vector<unsigned long long>{2});
    EXPECT_TRUE(first["resume_tasks"].isArray() && first["resume_tasks"].asArray().empty());
    EXPECT_TRUE(windowState()->isTaskDeniedByBackupWindow(1));
    EXPECT_TRUE(windowState()->isTaskDeniedByBackupWindow(2));

    // Still closed: nothing new to tell. Then the windows open.
    for (int i = 0; i < 5; ++i) {
        ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(triggers().size(), 1u) << "a task that stays denied is not sent again";
    // The loop must see the opened windows on a later pass, and must send only the resume, for the
    // pausable task.
    windowState()->updateAllTaskInfos(
        {task(1, kPausable, windowed('1')), task(2, kNotPausable, windowed('1'))});
    ASSERT_TRUE(waitForTriggers(2));
    PObject second = triggers()[1];
    EXPECT_EQ(ids(second["resume_tasks"]), std::vector<unsigned long long>{1});
    EXPECT_TRUE(second["pause_tasks"].asArray().empty());
    EXPECT_TRUE(second["cancel_tasks"].asArray().empty());
    EXPECT_FALSE(windowState()->isTaskDeniedByBackupWindow(1));
    EXPECT_FALSE(windowState()->isTaskDeniedByBackupWindow(2));

    std::list<LogData> uploads;
    UploadLogManager::getInstance()->getUploadActivityLog(uploads);
    // Exactly one upload entry of type 1133, naming the resumed task.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads.front().type, 1133);
    EXPECT_NE(uploads.front().event.find("task 1"), std::string::npos) << uploads.front().event;
    // Locally only as a line of the waiting backup's run.
    std::list<LogData> local;
    LogDB::dumpLogs(local, 0, -1);
    std::vector<std::string> resumed;
    for (const LogData &entry : local) {
        if (entry.type == 1133) {
            resumed.push_back(entry.event);
        }
    }
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_NE(resumed[0].find("running_task_id"), std::string::npos) << resumed[0];

    // The session ends for good when the user's token is gone.
    PObject error;
    // This service error ends the loop. The wait keeps waking the loop until it logs its stop
    // line, since a wake-up during a pass is lost.
    error["error"]["code"] = 4106;
    windowState()->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_ERROR, error);
    ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
    ASSERT_TRUE(vanetest::waitUntil([&] {
        ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
        return log.text().find("Stop BackupWindowHandler") != std::string::npos;
    }));
    // The loop has already returned, so join does not block, and m_result is read after it.
    m_loop.join();
    EXPECT_EQ(m_result, 0);
    EXPECT_NE(log.text().find("BackupWindowHandler"), std::string::npos);
}

// The first trigger is refused with "busy" and the second is accepted. The pause for task 3 is
// therefore sent twice and then never again, and the refusal's code and message reach the log.
TEST_F(BackupWindowTest, AChangeTheServerDidNotTakeIsSentAgainOnTheNextPass) {
    vanetest::LogCapture log;
    m_server.setReplySequence("client_trigger",
                              {{ServerDouble::errorAnswer(5, "busy")}, {ServerDouble::emptyMap()}});
    windowState()->updateAllTaskInfos({task(3, kPausable, windowed('0'))});
    startLoop();
    ASSERT_TRUE(waitForTriggers(2));
    const std::vector<PObject> sent = triggers();
    EXPECT_EQ(ids(sent[0]["pause_tasks"]), std::vector<unsigned long long>{3});
    EXPECT_EQ(ids(sent[1]["pause_tasks"]), std::vector<unsigned long long>{3});
    EXPECT_NE(log.text().find("pause/resume task failed (5: 'busy')"), std::string::npos);
    for (int i = 0; i < 5; ++i) {
        ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(triggers().size(), 2u) << "once taken, the change is not sent again";
}

TEST_F(BackupWindowTest, TheBandwidthLimitComesFromTheServer) {
    vanetest::LogCapture log;
    struct Case {
        const char *name;
        ServerDouble::Reply reply;
        int result;
        uint64_t stored;
    };
    // 1048576 bytes is stored by the first case. The cases run in order without a reset, so every
    // later case expects that value kept.
    PObject limited = ServerDouble::emptyMap();
    limited["backup_bandwidth"] = 1048576ULL;
    // A reply without the key keeps the previous limit and returns 0. A refusal and a reply whose
    // link breaks return -1, and neither changes the stored value.
    const Case cases[] = {
        {"a limit", {limited}, 0, 1048576},
        {"no key keeps it", {ServerDouble::emptyMap()}, 0, 1048576},
        {"a refusal", {ServerDouble::errorAnswer(4, "no")}, -1, 1048576},
        {"a broken link", {ServerDouble::emptyMap(), 0, -1, true}, -1, 1048576},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setReply("get_backup_bandwidth", c.reply);
        UpdateBackupBandwidthHandler handler;
        EXPECT_EQ(handler.handle(AsyncEvent()), c.result);
        EXPECT_EQ(windowState()->getBackupBandwidth(), c.stored);
    }
    // Both failure paths log their own message.
    const std::string text = log.text();
    EXPECT_NE(text.find("UpdateBackupBandwidthHandler Failed to update backup bandwidth"),
              std::string::npos);
    EXPECT_NE(text.find("UpdateBackupBandwidthHandler Failed to request"), std::string::npos);
}

} // namespace
