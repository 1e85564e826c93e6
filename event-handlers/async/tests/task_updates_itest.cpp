// The task list and running-task commands against the server double in a
// simulated Mac: cache placeholders, scripts, what goes with a dropped task,
// replies that say nothing, and the result of a finished running task.
#include "event-handlers/async/update_running_task_handler.h"
#include "event-handlers/async/update_task_handler.h"

#include "connection/server_requester.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "platform/mac/paths.h"
#include "service/backup_restore_event_list.h"
#include "service/running_task.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::ServerDouble;

// Copies the string's bytes into a PObject buffer, so script contents reach the handler as binary
// data rather than as a string field.
PObject buffer(const std::string &bytes) {
    PObject::buffer_type data;
    data.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    return PObject(data);
}

// Builds one task entry of the kind the double returns for get_task. The pre script is on by
// default with a ".sh" extension, and its content echoes the uuid, so uuid "uuid-one" yields "echo
// pre uuid-one\n".
PObject serverTask(uint64_t id, const std::string &uuid, bool pre = true,
                   const std::string &extension = ".sh") {
    PObject task;
    task["task_uuid"] = uuid;
    task["id"] = static_cast<unsigned long long>(id);
    task["name"] = "task " + std::to_string(id);
    task["pre_post_script_setting"]["pre_script_enabled"] = pre ? 1 : 0;
    task["pre_post_script_setting"]["pre_script_extension"] = extension;
    task["pre_script_content"] = buffer("echo pre " + uuid + "\n");
    return task;
}

// A task with its pre script off and caching on. The volume name is given, the mount path is empty
// and the space lower bound is unit 1, value 20; that 20 is checked later in the report sent to
// the server.
PObject cachedTask(uint64_t id, const std::string &placeholder) {
    PObject task = serverTask(id, "cache-" + std::to_string(id), false);
    task["cached_enabled"] = 1;
    task["cached_volume_name"] = placeholder;
    task["cached_mount_path"] = "";
    task["cached_volume_space_lower_bound_unit"] = 1;
    task["cached_volume_space_lower_bound_value"] = 20;
    return task;
}

// Each test runs in the "with-external" simulated Mac against a TLS server double, with a fresh
// system database and a session token the double issued.
class TaskUpdatesTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "with-external"; }

    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        // The test CA is copied into the sandbox root and set as Channel's verify path, so
        // connections to the double verify against the certificates made for "backup.test".
        const std::string ca = root() + "/test-ca.pem";
        vanetest::writeFile(ca, vanetest::readFile(m_certs.caFile));
        Channel::SetVerifyCAPath(ca);
        BackupDataManager *state = BackupDataManager::getInstance();
        // The token set here is overwritten at the end of SetUp by the one the double returns at
        // sign-in.
        state->setToken("tok-tasks-31");
        state->setDisconnected(false);
        // BackupDataManager is a process-wide singleton, so the disconnected and abort flags are
        // reset explicitly before each test.
        state->setServiceAbort(false, ABORT_REASON_NONE);
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        // The double listens on a port of its own choosing, so the connection info takes the port
        // from it; server_name matches the certificate's name.
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        fs::create_directories(root() + "/tmp");
        fs::create_directories(workingSpace() + "/log");
        // The database lives in the working space and is torn down by SystemDB::destroy in
        // TearDown.
        ASSERT_EQ(SystemDB::initialize(workingSpace() + "/system-db.sqlite"), 0);
        m_server.setServerId("server-double");
        // The server's session answers the task actions: sign in for a token.
        m_server.addAccount({"alice", "Tasks-pw-77", "", false});
        PObject auth;
        auth["action"] = "auth";
        auth["username"] = "alice";
        auth["password"] = "Tasks-pw-77";
        PObject answer;
        // Signing in must succeed and yield a non-empty token; the task handlers send this token
        // with their requests.
        ASSERT_EQ(requestServer(auth, answer, true, 10, ""), 0);
        ASSERT_FALSE(answer["token"].asString().empty()) << answer.toString();
        state->setToken(answer["token"].asString());
    }
    void TearDown() override {
        // Every singleton the tests touch is cleared here, before the database is destroyed and
        // the base sandbox is torn down last.
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager::getInstance()->setToken("");
        BackupDataManager::getInstance()->clearAllTaskInfos();
        BackupRestoreEventList::getInstance()->clearAllEvents();
        AsyncEventList::getInstance()->clearAllEvents();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    static std::string workingSpace() { return Paths::getInstance()->getWorkingSpacePath(); }
    static std::string scriptFolder() { return workingSpace() + "/script"; }

    // Returns the requests the double logged with the given action, in the order received, so
    // back() is the latest one.
    std::vector<PObject> received(const std::string &action) const {
        std::vector<PObject> found;
        for (const auto &entry : m_server.journal()) {
            if (entry.request["action"].asString() == action) {
                found.push_back(entry.request);
            }
        }
        return found;
    }
    // Drains the whole async queue, removing each event, and then keeps only those of the given
    // type. Events of other types are thrown away, and a second call finds the queue empty.
    std::vector<AsyncEvent> queuedCommands(const std::string &type) {
        std::vector<AsyncEvent> all;
        std::vector<AsyncEvent> found;
        AsyncEvent event;
        while (AsyncEventList::getInstance()->getNextEvent(event)) {
            all.push_back(event);
            AsyncEventList::getInstance()->removeEvent(event.id);
        }
        for (const AsyncEvent &e : all) {
            if (e.type == type) {
                found.push_back(e);
            }
        }
        return found;
    }
    // The in-memory task copies, keyed by task id.
    static std::map<uint64_t, TaskInfo> heldTasks() {
        std::map<uint64_t, TaskInfo> tasks;
        BackupDataManager::getInstance()->getAllTaskInfos(tasks);
        return tasks;
    }
    // Adds a "complete" snapshot row for the task. It uses EXPECT, so on failure the test goes on
    // and 0 is returned as the id.
    static uint64_t addVersion(uint64_t task, const std::string &uuid, const std::string &qv) {
        SnapshotInfo info;
        info.task_id = task;
        info.task_uuid = uuid;
        info.qv_id = qv;
        info.status = "complete";
        uint64_t id = 0;
        EXPECT_EQ(SystemDB::addSnapshot(info, id), 0);
        return id;
    }
    // A lookup that leaves info.id at 0 means the row no longer exists, reported as "<gone>".
    static std::string uuidOfVersion(uint64_t id) {
        SnapshotInfo info;
        EXPECT_EQ(SystemDB::getSnapshotByID(id, info), 0);
        return info.id == 0 ? "<gone>" : info.task_uuid;
    }
    // One pass of the task-list handler with an empty event. The tests expect 0 on success and -1
    // when the reply is unusable or the store fails.
    int update() {
        UpdateTaskHandler handler;
        return handler.handle(AsyncEvent());
    }

    // Members are built in declaration order: the temp dir first, then the certificates written
    // into it, then the double that loads them.
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

// "{SystemVolume}" and "{DataVolume}" are resolved to volumes of the simulated Mac, while a plain
// name such as "Work" is kept.
TEST_F(TaskUpdatesTest, CachePlaceholdersResolveAgainstTheMacsVolumes) {
    vanetest::LogCapture log;
    m_server.setTasks(
        {cachedTask(1, "{SystemVolume}"), cachedTask(2, "{DataVolume}"), cachedTask(4, "Work")});
    ASSERT_EQ(update(), 0) << log.text();

    auto tasks = heldTasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_TRUE(tasks[1].cached_enabled);
    EXPECT_EQ(tasks[1].cached_mount_path, "/System/Volumes/Data");
    EXPECT_EQ(tasks[1].cached_volume_name, "F61C5222-7B78-5FB7-B20E-820278ED70DB");
    EXPECT_TRUE(tasks[2].cached_enabled);
    // Of the two external volumes, the one with more room (612 GB free
    // against 8.6 GB).
    EXPECT_EQ(tasks[2].cached_mount_path, "/Volumes/Work");
    EXPECT_EQ(tasks[2].cached_volume_name, "7634E0A6-618F-55CF-8A27-5518F90832A3");
    EXPECT_EQ(tasks[4].cached_volume_name, "Work") << "no placeholder: left as it is";

    // Each resolved task is reported to the server, with its settings at the
    // top level of the request.
    const auto reports = queuedCommands("update_cached_setting");
    // Only tasks 1 and 2 had a placeholder, so two update_cached_setting commands are queued, both
    // marked for retry.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].retry);
    EXPECT_EQ(reports[0].content["task_id"].asUInt64(), 1u);
    // Running the queued command directly sends task 2's resolved settings to the double, where
    // they show up in the journal.
    UpdateCachedSettingHandler report;
    ASSERT_EQ(report.handle(reports[1]), 0);
    const PObject sent = received("update_cached_setting").back();
    EXPECT_EQ(sent["task_id"].asUInt64(), 2u);
    EXPECT_EQ(sent["cached_enabled"].asUInt64(), 1u);
    EXPECT_EQ(sent["cached_mount_path"].asString(), "/Volumes/Work");
    EXPECT_EQ(sent["cached_volume_space_lower_bound_value"].asUInt64(), 20u);
    // With the double down, the report's handler returns 1 rather than 0.
    m_server.goDown();
    EXPECT_EQ(report.handle(reports[1]), 1) << "a transport failure is retried";
}

TEST_F(TaskUpdatesTest, ADroppedTaskTakesItsScriptsEventsAndVersionsAlong) {
    m_server.setTasks({serverTask(1, "uuid-one"), serverTask(2, "uuid-two")});
    ASSERT_EQ(update(), 0);
    const std::string one = scriptFolder() + "/uuid-one";
    ASSERT_TRUE(fs::exists(one + "/pre.sh"));
    EXPECT_EQ(vanetest::readFile(one + "/pre.sh"), "echo pre uuid-one\n");
    // lstat does not follow a link, so the mode checked (0700) belongs to the script folder
    // itself.
    struct stat info {};
    ASSERT_EQ(::lstat(scriptFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Three versions: one for task 1, which is about to be dropped; one for task 2 on this server
    // with no uuid; and one with no uuid recorded under another server id.
    const uint64_t mine = addVersion(1, "uuid-one", "server-double");
    const uint64_t unnamed = addVersion(2, "", "server-double");
    const uint64_t foreign = addVersion(2, "", "other-server");
    // A waiting backup event for task 1 that must vanish along with the task.
    BackupRestoreEvent event;
    event.event_type = EVENT_TYPE_BACKUP;
    event.task_id = 1;
    event.task_uuid = "uuid-one";
    BackupRestoreEventList::getInstance()->addEvent(event);

    // Task 1 goes; task 2 now has its pre script switched off.
    m_server.setTasks({serverTask(2, "uuid-two", false)});
    ASSERT_EQ(update(), 0);
    EXPECT_FALSE(fs::exists(one));
    EXPECT_FALSE(fs::exists(scriptFolder() + "/uuid-two/pre.sh")) << "disabled: no file";
    EXPECT_TRUE(fs::exists(scriptFolder() + "/uuid-two"));
    EXPECT_TRUE(BackupRestoreEventList::getInstance()->getWaitingEvents().empty());
    EXPECT_EQ(uuidOfVersion(mine), "<gone>");
    EXPECT_EQ(uuidOfVersion(unnamed), "uuid-two") << "repaired from the task list";
    EXPECT_EQ(uuidOfVersion(foreign), "<gone>") << "another server's row is not repaired";
    EXPECT_EQ(heldTasks().count(1), 0u);
}

TEST_F(TaskUpdatesTest, RepliesThatSayNothingChangeNothing) {
    m_server.setTasks({serverTask(1, "uuid-one")});
    ASSERT_EQ(update(), 0);
    const uint64_t version = addVersion(1, "uuid-one", "server-double");

    struct Case {
        const char *name;
        PObject answer;
    };
    // Each of the three replies carries no usable task list. The handler must return -1 and leave
    // the held task, its script file and its version row as they were.
    PObject noList = ServerDouble::emptyMap();
    PObject notAList;
    notAList["task_list"] = "none";
    const std::vector<Case> cases = {
        {"no task_list", noList},
        {"task_list of another type", notAList},
        {"an error", ServerDouble::errorAnswer(5, "busy")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerDouble::Reply reply;
        reply.answer = c.answer;
        // Each case replaces the double's get_task reply with the case's answer.
        m_server.setReplySequence("get_task", {reply});
        EXPECT_EQ(update(), -1);
        EXPECT_EQ(heldTasks().count(1), 1u);
        EXPECT_TRUE(fs::exists(scriptFolder() + "/uuid-one/pre.sh"));
        EXPECT_EQ(uuidOfVersion(version), "uuid-one");
    }
}

TEST_F(TaskUpdatesTest, ServerNamesNeverLeaveTheScriptFolder) {
    fs::create_directories(root() + "/outside");
    // A uuid that climbs out of the script folder, an extension holding path separators, and a
    // uuid of "..". All three tasks are still stored, but nothing may be written outside the
    // script folder.
    m_server.setTasks({serverTask(1, "../../../../outside"), serverTask(2, "uuid-two", true, "/../../x"),
                       serverTask(3, "..")});
    ASSERT_EQ(update(), 0) << "the tasks themselves are taken over";
    EXPECT_EQ(heldTasks().size(), 3u);
    EXPECT_TRUE(fs::is_empty(root() + "/outside"));
    EXPECT_FALSE(fs::exists(scriptFolder() + "/x"));
    EXPECT_FALSE(fs::exists(workingSpace() + "/x"));

    // A link planted in place of a task's folder is not followed.
    fs::create_directory_symlink(root() + "/outside", scriptFolder() + "/uuid-four");
    m_server.setTasks({serverTask(4, "uuid-four")});
    ASSERT_EQ(update(), 0);
    EXPECT_TRUE(fs::is_empty(root() + "/outside"));
}

TEST_F(TaskUpdatesTest, AFailedStoreKeepsThePreviousTasks) {
    m_server.setTasks({serverTask(1, "uuid-one")});
    ASSERT_EQ(update(), 0);
    // The trigger aborts every insert into task_table, so storing the next task list fails. The
    // query returns no rows when the trigger is created; otherwise the first row's second column
    // is printed.
    const dbtest::Rows made = dbtest::query(
        workingSpace() + "/system-db.sqlite",
        "CREATE TRIGGER refuse BEFORE INSERT ON task_table BEGIN SELECT RAISE(ABORT, 'full'); "
        "END;");
    ASSERT_TRUE(made.empty()) << made[0][1];

    // The failed store gives -1, and the in-memory list still holds only uuid-one, not uuid-two.
    m_server.setTasks({serverTask(2, "uuid-two")});
    EXPECT_EQ(update(), -1);
    const auto tasks = heldTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.begin()->second.task_uuid, "uuid-one");
}

TEST_F(TaskUpdatesTest, TwoTaskUpdatesRunOneAfterTheOther) {
    m_server.setTasks({serverTask(1, "uuid-one")});
    // The double holds get_task requests until released. The first update blocks there, and a held
    // count of 1 proves its request arrived.
    m_server.holdRequests("get_task");
    auto first = std::async(std::launch::async, [&] { return update(); });
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.heldCount() == 1; }));
    auto second = std::async(std::launch::async, [&] { return update(); });
    // After 300 ms the count is still 1, so the second update has not yet sent its request while
    // the first is in progress.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_server.heldCount(), 1u) << "the second waits before it asks";
    m_server.release(1);
    ASSERT_EQ(first.get(), 0);
    // Only after the first update finishes does the second's request arrive and get held in turn.
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.heldCount() == 1; }));
    m_server.release(1);
    EXPECT_EQ(second.get(), 0);
}

// ---- running tasks ----

PObject runningRestore(unsigned long long id, int status = 0) {
    // A running restore with the given id and status (0 by default) for task 1. Its
    // file_restore_task progress is 2 of 5 files and 200 of 500 bytes.
    PObject element;
    element["id"] = id;
    element["type"] = 1;
    element["device_id"] = 1;
    element["task_id"] = 1;
    element["status"] = static_cast<unsigned long long>(status);
    element["file_restore_task"]["source_device_id"] = 1;
    element["file_restore_task"]["total_count"] = 5;
    element["file_restore_task"]["current_count"] = 2;
    element["file_restore_task"]["total_size"] = 500;
    element["file_restore_task"]["current_size"] = 200;
    return element;
}

TEST_F(TaskUpdatesTest, RunningTasksAreMergedAndTheTasksRefreshedOnlyOnAChange) {
    m_server.setTasks({serverTask(1, "uuid-one")});
    m_server.setRunningTasks({runningRestore(77)});
    UpdateRunningTaskHandler handler;
    ASSERT_EQ(handler.handle(AsyncEvent()), 0);
    // A running task not seen before makes the handler fetch the task list once, so the new event
    // can take uuid-one from task 1.
    EXPECT_EQ(received("get_task").size(), 1u) << "a new running task: tasks refreshed first";
    auto waiting = BackupRestoreEventList::getInstance()->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].running_task_id, 77u);
    EXPECT_EQ(waiting[0].task_uuid, "uuid-one");
    EXPECT_TRUE(BackupDataManager::getInstance()->isFirstUpdateRunningTaskEventDone());

    // A second pass with the same running-task list does not fetch the task list again.
    ASSERT_EQ(UpdateRunningTaskHandler().handle(AsyncEvent()), 0);
    EXPECT_EQ(received("get_task").size(), 1u) << "the same running tasks: no refresh";

    // Replies that say nothing about the running tasks cancel nothing.
    PObject noList = ServerDouble::emptyMap();
    // A reply with no list and an error reply both return -1, and the one waiting event stays
    // RUNNING_TASK_WAITING.
    for (const PObject &answer : {noList, ServerDouble::errorAnswer(5, "busy")}) {
        ServerDouble::Reply reply;
        reply.answer = answer;
        m_server.setReplySequence("get_running_task", {reply});
        EXPECT_EQ(UpdateRunningTaskHandler().handle(AsyncEvent()), -1);
        waiting = BackupRestoreEventList::getInstance()->getWaitingEvents();
        ASSERT_EQ(waiting.size(), 1u);
        EXPECT_EQ(waiting[0].running_task_status, RUNNING_TASK_WAITING);
    }
    // An empty running-task list is a real answer, so the event still listed as waiting is moved
    // to RUNNING_TASK_CANCELING.
    m_server.setRunningTasks({});
    ASSERT_EQ(UpdateRunningTaskHandler().handle(AsyncEvent()), 0);
    waiting = BackupRestoreEventList::getInstance()->getWaitingEvents();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].running_task_status, RUNNING_TASK_CANCELING);
}

TEST_F(TaskUpdatesTest, ResumeInformationComesFromTheEventsRunningTask) {
    PObject backup;
    backup["id"] = 88;
    backup["type"] = 0;
    backup["backup_task"]["resume_info"] = "image 2 at 4096";
    PObject bare = runningRestore(90);
    // "bare" keeps id 90 but has no file_restore_task detail.
    bare.asMap().erase("file_restore_task");
    // "later" repeats id 89 with status 1 and a current size of 999. The expected size of 200
    // shows that the first entry with an id is the one used.
    PObject later = runningRestore(89, 1);
    later["file_restore_task"]["current_size"] = 999;
    m_server.setRunningTasks({runningRestore(89), backup, bare, later});

    struct Case {
        uint64_t runningTaskId;
        int result;
        uint64_t currentSize;
        std::string resume;
    };
    // A backup entry supplies resume_info and leaves current_size at 0. An entry with no detail
    // yields kResumeNothingLeft. An id not in the list changes nothing and returns 0.
    const std::vector<Case> cases = {
        {89, 0, 200, "old"},     // the first of two with one id
        {88, 0, 0, "image 2 at 4096"},
        {90, kResumeNothingLeft, 0, "old"}, // no detail: 0 of 0 files left
        {0, 0, 0, "old"},        // not listed: unchanged
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.runningTaskId);
        BackupRestoreEvent event;
        event.running_task_id = c.runningTaskId;
        event.resume_info = "old";
        EXPECT_EQ(getEventResumeInfo(event), c.result);
        EXPECT_EQ(event.current_size, c.currentSize);
        EXPECT_EQ(event.resume_info, c.resume);
    }
    // An event whose running_task_id is left at its default gets kResumeServerError when the
    // double refuses get_running_task.
    ServerDouble::Reply refused;
    refused.answer = ServerDouble::errorAnswer(9, "no");
    m_server.setReplySequence("get_running_task", {refused});
    BackupRestoreEvent event;
    EXPECT_EQ(getEventResumeInfo(event), kResumeServerError);
}

TEST_F(TaskUpdatesTest, OnlyASuccessfulBackupBecomesTheTasksLastSuccess) {
    m_server.setTasks({serverTask(1, "uuid-one")});
    ASSERT_EQ(update(), 0);
    BackupDataManager *state = BackupDataManager::getInstance();
    struct Case {
        const char *jobAction;
        const char *status;
        uint64_t storedTime; // 0: none stored
        bool idle;
    };
    const std::vector<Case> cases = {
        {"backup", "failure", 0, true},
        {"backup", "incomplete", 0, false},
        {"unknown", "complete", 0, false},
        {"restore", "complete", 0, true},
        {"backup", "partial_success", 1700000200, true},
        {"backup", "complete", 1700000300, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.jobAction) + " " + c.status);
        // Each case starts from the backup-transfer state, so the idle check shows what this
        // result alone does to the service status.
        state->setServiceData(BackupDataManager::TYPE_SERVICE, SERVICE_STATUS_BACKUP_TRANSFER,
                              PObject());
        // The last success time is reset to 0 both in memory and in the database, so any nonzero
        // value afterwards came from this result.
        state->updateTaskLastBackupSuccessTime(1, 0);
        ASSERT_EQ(SystemDB::updateLastBackupSuccessTime(1, 0), 0);
        PObject result;
        result["job_action"] = c.jobAction;
        result["status"] = c.status;
        result["task_id"] = 1;
        // A case that should store nothing sends time_start 1700000100 and expects 0 back. For
        // example, "backup"/"failure" sends 1700000100 and stores 0, while "backup"/"complete"
        // sends 1700000300 and stores it.
        result["time_start"] = static_cast<unsigned long long>(c.storedTime ? c.storedTime : 1700000100);
        m_server.setRunningTaskResult(result);
        ASSERT_EQ(GetRunningTaskResultHandler().handle(AsyncEvent()), 0);
        TaskInfo stored;
        ASSERT_EQ(SystemDB::getTaskInfo(1, stored), 0);
        EXPECT_EQ(stored.last_backup_success_time, c.storedTime);
        TaskInfo held;
        ASSERT_EQ(state->getTaskInfo(1, held), 0);
        EXPECT_EQ(held.last_backup_success_time, c.storedTime);
        ServiceStatus status = 0;
        PObject content;
        state->getServiceData(BackupDataManager::TYPE_SERVICE, status, content);
        // The service becomes idle for a failed backup, a completed restore, a partial success and
        // a complete backup, but not for "incomplete" or for an unknown job action.
        EXPECT_EQ(status == SERVICE_STATUS_IDLE, c.idle);
    }
    // The last case, a complete backup, is what the last backup result records.
    EXPECT_EQ(state->getLastBackupResult().last_backup_status, "complete");
}

TEST_F(TaskUpdatesTest, AFinishedRunIsReportedByItsResultRecordOnce) {
    BackupRestoreEvent finished;
    finished.id = 4;
    finished.event_type = EVENT_TYPE_BACKUP;
    finished.task_id = 7;
    finished.version_id = 3;
    finished.result_id = 555;
    // A finished run for task 7, version 3, kept with result id 555; the command below names the
    // same task and version.
    BackupRestoreEventHistoryList::getInstance()->addRunningEvent(finished);
    AsyncEvent command;
    command.type = "get_running_task_result";
    command.task_id = 7;
    command.version_id = 3;

    // The first request carries the kept run's result_id. The second, for the same task and
    // version, no longer finds the run, so it sends none.
    ASSERT_EQ(GetRunningTaskResultHandler().handle(command), 0);
    ASSERT_EQ(GetRunningTaskResultHandler().handle(command), 0);
    const auto sent = received("get_running_task_result");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["result_id"].asUInt64(), 555u);
    EXPECT_FALSE(sent[1].hasMember("result_id")) << "the kept run was consumed";

    ServerDouble::Reply refused;
    refused.answer = ServerDouble::errorAnswer(9, "no");
    m_server.setReplySequence("get_running_task_result", {refused});
    // A refused get_running_task_result gives -1.
    EXPECT_EQ(GetRunningTaskResultHandler().handle(command), -1);
}

} // namespace
