// The daemon in a simulated Mac, linked to the server double, working from the
// server's tasks and running tasks: the tasks are stored with their scripts, a
// running task becomes an event that runs once and whose result reaches the
// server, and a running task the server drops is cancelled. The backup and
// restore handlers are scripted (norvane-backupd-scripted).
#include "lib/protocol/pobject.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/daemon_process.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kTasksPassword[] = "Tasks-pw-5521";
const char kRunningTaskUuid[] = "6f1c2a9e-task-0007";

PObject daemonBuffer(const std::string &bytes) {
    PObject::buffer_type data;
    data.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    return PObject(data);
}

PObject daemonServerTask() {
    PObject task;
    task["task_uuid"] = kRunningTaskUuid;
    task["id"] = 7;
    task["name"] = "Mac backup";
    task["pre_post_script_setting"]["pre_script_enabled"] = 1;
    task["pre_post_script_setting"]["pre_script_extension"] = ".sh";
    task["pre_post_script_setting"]["post_script_enabled"] = 0;
    task["pre_post_script_setting"]["post_script_extension"] = ".sh";
    task["pre_script_content"] = daemonBuffer("#!/bin/sh\necho before\n");
    task["post_script_content"] = daemonBuffer("#!/bin/sh\necho after\n");
    return task;
}

PObject runningBackup(unsigned long long id, int status) {
    PObject element;
    element["id"] = id;
    element["type"] = 0;
    element["device_id"] = 1;
    element["task_id"] = 7;
    element["version_id"] = 3;
    element["result_id"] = 555;
    element["status"] = static_cast<unsigned long long>(status);
    element["backup_task"]["running_task_id"] = id;
    element["backup_task"]["task_id"] = 7;
    element["backup_task"]["task_name"] = "Mac backup";
    element["backup_task"]["task_uuid"] = kRunningTaskUuid;
    element["backup_task"]["version_id"] = 3;
    element["backup_task"]["base_version_id"] = 2;
    return element;
}

PObject daemonRunningRestore(unsigned long long id) {
    PObject element;
    element["id"] = id;
    element["type"] = 1;
    element["device_id"] = 1;
    element["task_id"] = 7;
    element["version_id"] = 3;
    element["status"] = 0;
    element["file_restore_task"]["running_task_id"] = id;
    element["file_restore_task"]["source_device_id"] = 1;
    element["file_restore_task"]["task_name"] = "Mac backup";
    element["file_restore_task"]["destination"] = "/Users/alice/Restored";
    element["file_restore_task"]["total_count"] = 4;
    return element;
}

PObject serverEvent(const std::string &action, unsigned long long id) {
    PObject event;
    event["action"] = action;
    event["id"] = id;
    return event;
}

class RunningTaskDaemonTest : public vanetest::LinkedDaemonTest {
protected:
    RunningTaskDaemonTest()
        : LinkedDaemonTest(kTasksPassword, "/testing/scripted-daemon/norvane-backupd-scripted") {}
    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            // Info lines of the handlers, the queue and the worker are looked for.
            logInfoOf("default_component=6\nevent_list=6\nbackup_restore_worker=6\n");
        }
    }

    // The lines of the scripted handlers' log.
    std::vector<std::string> handled() const {
        std::istringstream text(vanetest::readFile(host("/scripted-handler.log")));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    size_t handledCount(const std::string &line) const {
        const auto lines = handled();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }

    dbtest::Rows db(const std::string &sql) const {
        return dbtest::query(host(kWorkingSpace) + "/system-db.sqlite", sql);
    }
};

} // namespace

TEST_F(RunningTaskDaemonTest, ServerTasksAreStoredAndARunningTaskRunsOnceWithItsResultReported) {
    m_server.setTasks({daemonServerTask()});
    m_server.setRunningTasks({runningBackup(101, 1)});
    PObject result;
    result["job_action"] = "backup";
    result["status"] = "failure";
    result["task_id"] = 7;
    result["time_start"] = 1700000000;
    m_server.setRunningTaskResult(result);
    link();

    // The task and its pre script, root's alone; the disabled post script
    // leaves no file.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return !db("SELECT id FROM task_table WHERE id = 7").empty(); }, 20s));
    const std::string folder = host(kWorkingSpace) + "/script/" + kRunningTaskUuid;
    // A later task update (the link's routine fetch) removes and writes the
    // script again, so it may be missing or short for a moment.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return vanetest::readFile(folder + "/pre.sh") == "#!/bin/sh\necho before\n"; }, 20s));
    EXPECT_FALSE(fs::exists(folder + "/post.sh"));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return ::lstat((folder + "/pre.sh").c_str(), &info) == 0; }, 20s));
    EXPECT_EQ(info.st_mode & 0077, 0u);

    // The running backup becomes an event that runs once.
    ASSERT_TRUE(
        vanetest::waitUntil([&] { return handledCount("BackupHandler 101 1 0") == 1; }, 30s))
        << daemonLog();
    m_server.setRunningTasks({});

    // The server asks for the result: the kept run names its result record.
    PObject ask = serverEvent("get_running_task_result", 31);
    ask["task_id"] = 7;
    ask["version_id"] = 3;
    m_server.raiseHasEvent({ask});
    ASSERT_TRUE(m_server.waitUntil([&] {
        for (const auto &request : requestsOf("get_running_task_result")) {
            if (request.request["result_id"].asUInt64() == 555) {
                return true;
            }
        }
        return false;
    }));
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return daemonLog().find("GetRunningTaskResultHandler") != std::string::npos; }));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(handledCount("BackupHandler 101 1 0"), 1u) << "the run is not repeated";
    // A failed backup is no success.
    const auto time = db("SELECT last_backup_success_time FROM task_table WHERE id = 7");
    ASSERT_EQ(time.size(), 1u);
    EXPECT_EQ(time[0][0], "0");
}

TEST_F(RunningTaskDaemonTest, ARunningTaskTheServerDropsIsCancelled) {
    m_server.setTasks({daemonServerTask()});
    m_server.setRunningTasks({daemonRunningRestore(202)});
    // The restore waits for the server the first time (retry later).
    vanetest::writeFile(host("/scripted-outcomes"), "202 3\n");
    link();
    ASSERT_TRUE(
        vanetest::waitUntil([&] { return handledCount("FileRestoreHandler 202 0 3") >= 1; }, 30s))
        << daemonLog();

    m_server.setRunningTasks({});
    m_server.raiseHasEvent({serverEvent("update_running_task", 41)});
    // Due at once (not after the 30 s retry) and seen as cancelled.
    ASSERT_TRUE(
        vanetest::waitUntil([&] { return handledCount("FileRestoreHandler 202 3 0") == 1; }, 20s))
        << daemonLog();
    EXPECT_NE(daemonLog().find("Running task '202' status changed into canceling"),
              std::string::npos);
}
