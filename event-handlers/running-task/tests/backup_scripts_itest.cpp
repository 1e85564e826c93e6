// The task's scripts around the snapshot: how each outcome of a run is
// logged and answered, which files are never run, and the upload of what
// they printed.
#include "event-handlers/running-task/backup_script_action.h"
#include "event-handlers/running-task/prepare_snapshot_job.h"
#include "event-handlers/running-task/tests/server_job_support.h"

#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "service/snapshot_cleanup.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using jobtest::Entry;
namespace fs = std::filesystem;

// The snapshot id names the output log ("42.log"); the version id must come back in each task log.
const char kScriptsTask[] = "task-uuid-s";
constexpr uint64_t kScriptsTaskId = 21;
constexpr uint64_t kSnapshot = 42;
constexpr int kVersion = 6;

// Runs scripts under a per-test root that stands in for the Mac's root; Mac paths are mapped into
// it with host().
class BackupScriptsTest : public jobtest::ServerJobTest {
protected:
    void SetUp() override {
        jobtest::ServerJobTest::SetUp();
        // The task's script folder is created up front; the cases that break it rebuild it
        // themselves.
        fs::create_directories(host(getScriptWorkingDirectory(kScriptsTask)));
        // The stamps of the scripts, outside the script folder.
        m_stamps = m_dir.file("stamps");
        fs::create_directories(m_stamps);
    }

    std::string host(const std::string &macPath) const { return macsim::hostPath(macPath); }
    // The default extension matches the ".sh" set for both scripts in task().
    std::string scriptPath(bool pre, const std::string &extension = ".sh") const {
        return host(generateScriptPath(kScriptsTask, pre, extension));
    }
    // A shell script of the task that stamps "<word>.ran" and then runs body.
    void writeScript(bool pre, const std::string &body, mode_t mode = 0700) {
        const std::string word = pre ? "pre" : "post";
        const std::string path = scriptPath(pre);
        // The stamp is the script's first command, so ran() turns true even when the body then
        // fails or is killed at the time-out.
        ASSERT_TRUE(vanetest::writeFile(path, "#!/bin/sh\necho started > '" + m_stamps + "/" +
                                                  word + ".ran'\n" + body + "\n"));
        // Permissions are set after writing, because the cases rely on exact modes such as 0770 or
        // 0600.
        ASSERT_EQ(0, ::chmod(path.c_str(), mode));
    }
    bool ran(bool pre) const { return fs::exists(m_stamps + (pre ? "/pre.ran" : "/post.ran")); }

    // Both scripts are enabled with ".sh"; in the cases below, mode 1 turns a failed or refused
    // script into JOB_RESPONSE_LOCAL_ERROR, while mode 0 returns 0.
    TaskInfo task(int mode = 0) const {
        TaskInfo t;
        t.id = kScriptsTaskId;
        t.task_uuid = kScriptsTask;
        t.pre_script_enabled = true;
        t.pre_script_extension = ".sh";
        t.post_script_enabled = true;
        t.post_script_extension = ".sh";
        t.script_exec_mode = mode;
        return t;
    }
    // running_task_id 7001 and kVersion are what the tests expect back in the task log.
    static BackupRestoreEvent event(EventType type = EVENT_TYPE_BACKUP) {
        BackupRestoreEvent e;
        e.id = 3;
        e.running_task_id = 7001;
        e.task_id = kScriptsTaskId;
        e.task_uuid = kScriptsTask;
        e.event_type = type;
        e.snapshot_id = kSnapshot;
        e.version_id = kVersion;
        return e;
    }
    // execScriptAction on a context of `settings` and `e`.
    int runScript(const TaskInfo &settings, bool pre, const BackupRestoreEvent &e = event()) {
        BackupDataManager::getInstance()->updateAllTaskInfos({settings});
        BackupContext context;
        context.setEventInfo(e);
        return execScriptAction(&context, pre);
    }
    bool upload(const TaskInfo &settings, bool pre, const BackupRestoreEvent &e = event()) {
        BackupDataManager::getInstance()->updateAllTaskInfos({settings});
        BackupContext context;
        context.setEventInfo(e);
        return uploadScriptAction(&context, pre);
    }
    // The output sits beside the script, with the extension replaced by "<snapshot>.log", e.g.
    // "42.log".
    std::string output(bool pre) const {
        return host(generateScriptPath(kScriptsTask, pre, std::to_string(kSnapshot) + ".log"));
    }

    // The test's folder plays the Mac's root, the server's certificates in it.
    vanetest::ScopedEnv m_env{"HALCYRA_ROOT", m_dir.path()};
    std::string m_stamps;
};

TEST_F(BackupScriptsTest, EachOutcomeOfARunIsLoggedAndAnsweredByTheTasksMode) {
    struct Case {
        const char *name;
        bool pre;
        std::string body;
        int mode;
        int result;
        int logType;
        int exitCode;
    };
    // A time-out is logged with exit code -1; an exit code of 3 is logged as it is, and the mode
    // decides whether the step fails.
    const Case cases[] = {
        {"pre exits 0", true, "echo fine; exit 0", 0, 0, 7045, 0},
        {"post exits 0", false, "exit 0", 1, 0, 7049, 0},
        {"pre exits 3, backup goes on", true, "exit 3", 0, 0, 7046, 3},
        {"pre exits 3, backup stops", true, "exit 3", 1, JOB_RESPONSE_LOCAL_ERROR, 7047, 3},
        {"post exits 3, backup goes on", false, "exit 3", 0, 0, 7050, 3},
        {"post exits 3, backup stops", false, "exit 3", 1, JOB_RESPONSE_LOCAL_ERROR, 7051, 3},
        {"pre times out", true, "sleep 600; echo late > '" + m_stamps + "/late'", 0, 0, 7048, -1},
        {"post times out, backup stops", false, "sleep 600", 1, JOB_RESPONSE_LOCAL_ERROR, 7052, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeScript(c.pre, c.body);
        // Earlier entries are discarded so the one log entry of this run can be checked exactly.
        takeTaskLogs();
        EXPECT_EQ(c.result, runScript(task(c.mode), c.pre));
        EXPECT_TRUE(ran(c.pre));
        const std::vector<Entry> logs = takeTaskLogs();
        ASSERT_EQ(1u, logs.size());
        EXPECT_EQ(c.logType, logs[0].first);
        EXPECT_EQ(c.exitCode, logs[0].second["exit_code"].asInt());
        EXPECT_EQ(kVersion, logs[0].second["version_id"].asInt());
        EXPECT_EQ(7001, logs[0].second["running_task_id"].asInt());
        // The output is kept under its final name, for the root's eyes only.
        struct stat info;
        ASSERT_EQ(0, ::stat(output(c.pre).c_str(), &info));
        // Masking with 0777 drops the file-type bits so only the permission bits are compared.
        EXPECT_EQ(0600u, info.st_mode & 0777);
        // The run writes into a ".tmp" file first; none may remain after it.
        EXPECT_FALSE(fs::exists(output(c.pre) + ".tmp"));
        // The stamp is removed so that the next case's ran() reflects only its own run.
        fs::remove(m_stamps + (c.pre ? "/pre.ran" : "/post.ran"));
    }
    // The script killed at the time-out never got to its last line.
    EXPECT_FALSE(fs::exists(m_stamps + "/late"));
}

TEST_F(BackupScriptsTest, OutputHoldsWhatTheScriptPrinted) {
    // Prints to both streams and then the working directory, so one output shows both streams and
    // where the script ran.
    writeScript(true, "echo to-out; echo to-err >&2; pwd");
    EXPECT_EQ(0, runScript(task(), true));
    const std::string printed = vanetest::readFile(output(true));
    // Run in the task's script folder, both streams kept.
    EXPECT_NE(std::string::npos, printed.find("to-out\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find("to-err\n")) << printed;
    EXPECT_NE(std::string::npos, printed.find(host(getScriptWorkingDirectory(kScriptsTask))))
        << printed;
}

TEST_F(BackupScriptsTest, AServiceAbortKillsTheScriptAndEndsTheStep) {
    writeScript(true, "while true; do sleep 0.05; done; echo never > '" + m_stamps + "/late'");
    BackupDataManager *state = BackupDataManager::getInstance();
    // The abort is raised only once the stamp exists, so it hits the script while the endless loop
    // is running.
    std::thread aborter([&] {
        vanetest::waitUntil([&] { return ran(true); }, std::chrono::seconds(20));
        state->setServiceAbort(true, ABORT_REASON_NONE);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(JOB_RESPONSE_SERVICE_ABORT, runScript(task(), true));
    aborter.join();
    // Returning well within 20 s shows the looping script was stopped rather than waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(ran(true));
    EXPECT_FALSE(fs::exists(m_stamps + "/late"));
    // No log and no rename once the service aborts.
    EXPECT_TRUE(takeTaskLogs().empty());
    EXPECT_FALSE(fs::exists(output(true)));
}

TEST_F(BackupScriptsTest, AScriptThatMayNotBeRunIsReportedAsUnusableAndNothingRuns) {
    const std::string folder = host(getScriptWorkingDirectory(kScriptsTask));
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int mode;
        int result;
        int logType;
    };
    // Every case is logged with the same type and no exit code; only the mode decides between 0
    // and JOB_RESPONSE_LOCAL_ERROR.
    const Case cases[] = {
        {"error recorded before the backup", [] {}, 0, 0, 7053},
        {"missing", [&] { fs::remove(scriptPath(true)); }, 1, JOB_RESPONSE_LOCAL_ERROR, 7053},
        {"a link to a trusted script",
         [&] {
             writeScript(true, "exit 0");
             fs::rename(scriptPath(true), m_dir.file("real.sh"));
             fs::create_symlink(m_dir.file("real.sh"), scriptPath(true));
         },
         0, 0, 7053},
        {"writable by group", [&] { writeScript(true, "exit 0", 0770); }, 1,
         JOB_RESPONSE_LOCAL_ERROR, 7053},
        {"writable by others", [&] { writeScript(true, "exit 0", 0702); }, 0, 0, 7053},
        {"another owner",
         [&] {
             writeScript(true, "exit 0");
             ASSERT_EQ(0, ::chown(scriptPath(true).c_str(), 4321, 4321));
         },
         0, 0, 7053},
        {"folder writable by others",
         [&] {
             writeScript(true, "exit 0");
             ::chmod(folder.c_str(), 0777);
         },
         0, 0, 7053},
        {"folder is a link",
         [&] {
             writeScript(true, "exit 0");
             fs::rename(folder, m_dir.file("elsewhere"));
             fs::create_directory_symlink(m_dir.file("elsewhere"), folder);
         },
         0, 0, 7053},
        {"a folder in place of the file",
         [&] {
             fs::remove(scriptPath(true));
             fs::create_directory(scriptPath(true));
         },
         0, 0, 7053},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // chown to another user needs root, so that case is skipped otherwise.
        if (::geteuid() != 0 && std::string(c.name) == "another owner")
            continue;
        // The folder is rebuilt at 0700 each time, and "elsewhere" is removed because the
        // folder-link case moves the folder there, so only the defect arranged for this case
        // applies.
        fs::remove_all(folder);
        fs::remove_all(m_dir.file("elsewhere"));
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        c.arrange();
        TaskInfo settings = task(c.mode);
        // A valid script is written first, so the refusal comes only from the error already
        // recorded on the task.
        if (std::string(c.name) == "error recorded before the backup") {
            writeScript(true, "exit 0");
            settings.pre_script_error = 7053;
        }
        takeTaskLogs();
        EXPECT_EQ(c.result, runScript(settings, true));
        // No stamp means the script was never started, not merely that it failed.
        EXPECT_FALSE(ran(true));
        const std::vector<Entry> logs = takeTaskLogs();
        ASSERT_EQ(1u, logs.size());
        EXPECT_EQ(c.logType, logs[0].first);
        EXPECT_FALSE(logs[0].second.isMember("exit_code"));
    }
}

TEST_F(BackupScriptsTest, ARunThatCannotStartIsAFailedExecution) {
    struct Case {
        const char *name;
        mode_t mode;
        bool plantLink;
    };
    const Case cases[] = {
        {"not executable", 0600, false},
        {"a link planted at the output's name", 0700, true},
    };
    // The planted link points at this file; if it still reads "untouched", the output was not
    // written through the link.
    const std::string victim = m_dir.file("victim");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vanetest::writeFile(victim, "untouched"));
        writeScript(true, "exit 0", c.mode);
        const std::string temporary = output(true) + ".tmp";
        // Removes the ".tmp" left by an earlier case so that only the planted link is there.
        fs::remove(temporary);
        if (c.plantLink)
            fs::create_symlink(victim, temporary);
        takeTaskLogs();
        // With mode 0 the step still returns 0, and the failure shows only in the log type and an
        // exit code of -1.
        EXPECT_EQ(0, runScript(task(), true));
        EXPECT_FALSE(ran(true));
        EXPECT_EQ("untouched", vanetest::readFile(victim));
        const std::vector<Entry> logs = takeTaskLogs();
        ASSERT_EQ(1u, logs.size());
        EXPECT_EQ(vanenvk::LOG_PC_EXEC_PRE_SCRIPT_IGNORE_FAILURE, logs[0].first);
        EXPECT_EQ(-1, logs[0].second["exit_code"].asInt());
    }
}

TEST_F(BackupScriptsTest, NothingRunsWhereNoSnapshotIsTakenOrTheScriptIsOff) {
    writeScript(true, "exit 0");
    TaskInfo off = task();
    off.pre_script_enabled = false;
    EXPECT_EQ(0, runScript(off, true));
    // A cache-upload event runs no script, even when the task has one enabled.
    EXPECT_EQ(0, runScript(task(), true, event(EVENT_TYPE_CACHE_UPLOAD)));
    EXPECT_FALSE(ran(true));
    EXPECT_TRUE(takeTaskLogs().empty());
    EXPECT_FALSE(upload(off, true));
}

TEST_F(BackupScriptsTest, OutputsGoToTheServerOnlyFromRunsThatReachIt) {
    ASSERT_TRUE(vanetest::writeFile(output(true), "pre said this\n"));
    ASSERT_TRUE(vanetest::writeFile(output(false), ""));
    // A backup into the cache keeps its outputs for the later upload.
    EXPECT_FALSE(upload(task(), true, event(EVENT_TYPE_CACHE_BACKUP)));
    EXPECT_TRUE(m_server.scriptLogs().empty());

    // Both sends succeed, so the two entries arrive in call order: pre, then post.
    EXPECT_FALSE(upload(task(), true, event(EVENT_TYPE_CACHE_UPLOAD)));
    EXPECT_FALSE(upload(task(), false));
    const std::vector<PObject> sent = m_server.scriptLogs();
    ASSERT_EQ(2u, sent.size());
    const PObject::buffer_type &pre = sent[0]["output"].asBuffer();
    EXPECT_EQ("pre said this\n", std::string(pre.data, pre.size));
    EXPECT_EQ("pre", sent[0]["output_source"].asString());
    EXPECT_EQ(kScriptsTaskId, sent[0]["task_id"].asUInt64());
    EXPECT_EQ(static_cast<uint64_t>(kVersion), sent[0]["version_id"].asUInt64());
    EXPECT_TRUE(sent[1]["output"].isBuffer());
    // An empty output still goes out, as a buffer of size 0.
    EXPECT_EQ(0u, sent[1]["output"].asBuffer().size);
    EXPECT_EQ("post", sent[1]["output_source"].asString());
}

TEST_F(BackupScriptsTest, AFailedUploadOfAnOutputIsTrueOnlyForAnIoError) {
    ASSERT_TRUE(vanetest::writeFile(output(true), "x"));
    vanetest::ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    // A hang-up is queued for each of three replies, and only this lost connection makes the
    // upload return true.
    m_server.setReplySequence("log_report/script_log", {hangUp, hangUp, hangUp});
    EXPECT_TRUE(upload(task(), true));

    m_server.setReplySequence("log_report/script_log", {refusal(4)});
    // A refusal returns false but is recorded as one local upload-error log.
    EXPECT_FALSE(upload(task(), true));
    EXPECT_EQ(std::vector<int>{vanenvk::LOG_PC_UPLOAD_SCRIPT_OUTPUT_FILE_ERROR}, localLogTypes());

    // An output that is not a regular file is not read.
    fs::remove(output(true));
    // A link in place of the output is not followed; it adds a second local log, and the server
    // stores nothing.
    fs::create_symlink("/etc/hostname", output(true));
    EXPECT_FALSE(upload(task(), true));
    EXPECT_EQ(2u, localLogTypes().size());
    EXPECT_TRUE(m_server.scriptLogs().empty());
}

TEST_F(BackupScriptsTest, AnIoErrorUploadingAnOutputMakesTheSnapshotStepReturnOne) {
    // A rerun: the version's snapshot is recorded, its pre-script printed.
    SnapshotInfo record;
    record.task_id = kScriptsTaskId;
    record.task_uuid = kScriptsTask;
    DiskImage image;
    image.image_name = "C_G.img";
    DiskInterval interval;
    interval.type = 1;
    interval.snapshot_id = "snap-r";
    image.intervals.push_back(interval);
    record.disk_images.push_back(image);
    uint64_t id = 0;
    ASSERT_EQ(0, SystemDB::addSnapshot(record, id));
    BackupRestoreEvent e = event();
    e.snapshot_id = id;
    ASSERT_TRUE(vanetest::writeFile(
        host(generateScriptPath(kScriptsTask, true, std::to_string(id) + ".log")), "printed"));
    BackupDataManager::getInstance()->updateAllTaskInfos({task()});

    vanetest::ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    struct Case {
        const char *name;
        std::vector<vanetest::ServerDouble::Reply> replies;
        JobResponse result;
    };
    const Case cases[] = {
        {"connection lost on every try", {hangUp, hangUp, hangUp}, JOB_RESPONSE_SERVER_UNREACHABLE},
        {"refused", {refusal(4)}, JOB_RESPONSE_FINISHED},
        {"accepted", {}, JOB_RESPONSE_FINISHED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_server.setReplySequence("log_report/script_log", c.replies);
        auto *tail = new jobtest::TailJob;
        PrepareSnapshotJob job(tail);
        BackupContext context;
        context.setEventInfo(e);
        EXPECT_EQ(c.result, job.handle(&context));
        // The next job runs only when the step finishes; a lost connection stops the chain.
        EXPECT_EQ(c.result == JOB_RESPONSE_FINISHED ? 1 : 0, tail->calls);
    }
    // Only the accepted upload is stored, and the script does not run again because the version's
    // snapshot is already recorded.
    EXPECT_EQ(1u, m_server.scriptLogs().size());
    EXPECT_FALSE(ran(true));
}

} // namespace
