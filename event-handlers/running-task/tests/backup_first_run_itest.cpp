// A backup's first run up to the transfer, on a fixture Mac played by macsimd
// and against the server double: cache volume, version record, pre-script,
// snapshot, post-script, device description; then a rerun and a resumed run.
#include "event-handlers/running-task/backup_pre_check_job.h"
#include "event-handlers/running-task/prepare_snapshot_db_job.h"
#include "event-handlers/running-task/prepare_snapshot_job.h"
#include "event-handlers/running-task/rotate_snapshot_db_job.h"
#include "event-handlers/running-task/rotate_snapshot_job.h"
#include "event-handlers/running-task/tests/job_test_support.h"
#include "event-handlers/running-task/tests/server_job_support.h"
#include "event-handlers/running-task/upload_device_spec_job.h"

#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "macsim/sim_control.h"
#include "service/snapshot_cleanup.h"
#include "testing/sandbox/mac_sim_test.h"

#include <json/reader.h>
#include <json/writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using jobtest::Entry;
using jobtest::TailJob;

// The task uuid names the script working directory and both script paths, so SetUp, writeScript
// and firstEvent all build on this one value.
const char kTask[] = "task-uuid-first";
// Shared by the stored task info and the event, which the steps have to match up.
constexpr uint64_t kFirstRunTaskId = 41;

// A parse failure is only an expectation, so the test goes on with whatever Json value came back
// and fails later rather than here.
Json::Value loadFirstRunFixture(const std::string &name) {
    std::ifstream in(vanetest::MacSandbox::fixturePath(name));
    Json::Value mac;
    Json::CharReaderBuilder reader;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(reader, in, &mac, &errors)) << errors;
    return mac;
}

// What the simulated Mac ran, oldest first.
std::vector<std::string> journal() {
    Json::Value entries;
    std::string error;
    // If the journal cannot be read, an empty list comes back, so every firstIndexOf gives -1 and
    // the ordering checks fail instead of crashing.
    EXPECT_TRUE(macsim::readJournal(entries, error)) << error;
    std::vector<std::string> what;
    for (const Json::Value &entry : entries)
        what.push_back(entry["what"].asString());
    return what;
}

// Matches by prefix, because journal entries carry arguments after the command; for example,
// "mdutil -i off" matches "mdutil -i off /x" at index 0. A signed long lets -1 stand for no match
// and still compare with real indices.
long firstIndexOf(const std::vector<std::string> &entries, const std::string &prefix) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<long>(i);
    return -1;
}

// Counts prefix matches, so a count taken before a rerun can be compared with one taken after it.
long countOf(const std::vector<std::string> &entries, const std::string &prefix) {
    return std::count_if(entries.begin(), entries.end(), [&](const std::string &entry) {
        return entry.compare(0, prefix.size(), prefix) == 0;
    });
}

// The Intel Mac, whose system volume here takes new snapshots.
class FirstRunTest : public vanetest::MacSimTest {
protected:
    // Points the sandbox at the rewritten copy in the work directory, not at the stock "intel"
    // fixture.
    std::string fixtureName() const override { return m_work.file("mac.json"); }

    void SetUp() override {
        // Each volume loses snapshotsRefused, so the simulated volumes accept the snapshot that
        // the steps take.
        Json::Value mac = loadFirstRunFixture("intel");
        for (Json::Value &container : mac["containers"])
            for (Json::Value &volume : container["volumes"])
                volume.removeMember("snapshotsRefused");
        // The copy is written before the base SetUp runs, so it is in place once the sandbox is
        // set up.
        std::ofstream(m_work.file("mac.json"))
            << Json::writeString(Json::StreamWriterBuilder(), mac);
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(0, SystemDB::initialize(m_work.file("system.db")));
        ASSERT_EQ(0, LogDB::initialize(m_work.file("log.db")));
        Channel::SetVerifyCAPath(m_certs.caFile);
        // The manager is a singleton that outlives each test, so the token, link and abort state
        // are reset here and cleared again in TearDown.
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-first-secret");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        UploadLogManager::getInstance()->clear();

        // Both scripts are enabled with ".sh", the same extension writeScript uses to build their
        // paths.
        TaskInfo task;
        task.id = kFirstRunTaskId;
        task.task_uuid = kTask;
        task.source_type = 2;
        task.pre_script_enabled = true;
        task.pre_script_extension = ".sh";
        task.post_script_enabled = true;
        task.post_script_extension = ".sh";
        state->updateAllTaskInfos({task});
        // The steps need the script working directory to exist on the host side of the sandbox.
        fs::create_directories(macsim::hostPath(getScriptWorkingDirectory(kTask)));
        writeScript(true);
        writeScript(false);
    }
    void TearDown() override {
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager::getInstance()->setToken("");
        BackupDataManager::getInstance()->clearAllTaskInfos();
        UploadLogManager::getInstance()->clear();
        LogDB::destroy();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    // Stamps its word, and leaves a trace in macsimd's journal through a
    // harmless df of a path that names it.
    void writeScript(bool pre) {
        // The script appends its word to the stamps file and runs df on "/pre-script-ran" or
        // "/post-script-ran". That gives the journal an entry to put in order against
        // fs_snapshot_create. It exits 0 so that the step counts as successful.
        const std::string word = pre ? "pre" : "post";
        const std::string path = macsim::hostPath(generateScriptPath(kTask, pre, ".sh"));
        ASSERT_TRUE(vanetest::writeFile(path, "#!/bin/sh\necho " + word + " >> '" +
                                                  m_work.file("stamps") +
                                                  "'\n\"$HALCYRA_ROOT/bin/df\" /" + word +
                                                  "-script-ran > /dev/null 2>&1\nexit 0\n"));
        // The script must be executable to run.
        ASSERT_EQ(0, ::chmod(path.c_str(), 0700));
    }

    // Version 1 on base 0, so the steps treat this as a first version with no base.
    static BackupRestoreEvent firstEvent() {
        BackupRestoreEvent e;
        e.id = 8;
        e.running_task_id = 7001;
        e.task_id = kFirstRunTaskId;
        e.task_uuid = kTask;
        e.task_name = "Intel Mac";
        e.event_type = EVENT_TYPE_BACKUP;
        e.version_id = 1;
        e.base_version_id = 0;
        e.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SCHEDULE;
        return e;
    }

    // The type-1 steps from the cache volume to the device description, the
    // server registration left out; `event` becomes what reached the tail.
    JobResponse runSteps(BackupRestoreEvent &event, int &tailCalls) {
        // The raw pointer is read after handle returns, while chain still holds the jobs.
        auto *tail = new TailJob;
        std::unique_ptr<Job> chain(
            new BackupPreCheckJob(new RotateSnapshotJob(new RotateSnapshotDBJob(
                new PrepareSnapshotDBJob(new PrepareSnapshotJob(new UploadDeviceSpecJob(tail)))))));
        BackupContext context;
        context.setEventInfo(event);
        const JobResponse result = chain->handle(&context);
        tailCalls = tail->calls;
        // When the tail was reached, the event is what the tail saw; otherwise it is what the
        // context holds after a step stopped the chain.
        event = tail->calls > 0 ? tail->seen : context.getEventInfo();
        return result;
    }

    static std::vector<int> types(const std::vector<Entry> &entries) {
        std::vector<int> out;
        for (const Entry &entry : entries)
            out.push_back(entry.first);
        return out;
    }
    static std::vector<Entry> takeTaskLogs() { return jobtest::takeQueuedTaskLogs(); }
    // Counts rows of one type in the local log database. This tells apart a log written once from
    // one written again on a rerun.
    static int localCount(int type) {
        std::list<LogData> logs;
        LogDB::dumpLogs(logs, 0, -1);
        return static_cast<int>(std::count_if(logs.begin(), logs.end(), [type](const LogData &log) {
            return static_cast<int>(log.type) == type;
        }));
    }

    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_work;
    // The certificate is made for "backup.test", the server_name that SetUp gives the connection.
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(root(), "backup.test", {"backup.test"});
    // Declared after m_certs, so that member is already initialised when the server double reads
    // its files.
    vanetest::ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

TEST_F(FirstRunTest, TheSnapshotIsTakenBetweenTheScriptsAndDescribedToTheServer) {
    BackupRestoreEvent e = firstEvent();
    int calls = 0;
    // The first run gets through every step, reaches the tail once and leaves a snapshot id on the
    // event.
    ASSERT_EQ(JOB_RESPONSE_FINISHED, runSteps(e, calls));
    ASSERT_EQ(1, calls);
    ASSERT_NE(0u, e.snapshot_id);

    EXPECT_EQ("pre\npost\n", vanetest::readFile(m_work.file("stamps")));
    const std::vector<std::string> ran = journal();
    // If the snapshot or the post-script is missing, its index is -1, so the EXPECT_LT checks
    // below fail.
    const long pre = firstIndexOf(ran, "df /pre-script-ran");
    const long snapshot = firstIndexOf(ran, "fs_snapshot_create");
    const long post = firstIndexOf(ran, "df /post-script-ran");
    ASSERT_GE(pre, 0);
    EXPECT_LT(pre, snapshot);
    EXPECT_LT(snapshot, post);
    EXPECT_GE(firstIndexOf(ran, "mdutil -i off"), 0);
    EXPECT_GE(firstIndexOf(ran, "tmutil addexclusion -v"), 0);

    // The version's record holds the snapshot, and the server its description.
    SnapshotInfo record;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(e.snapshot_id, record));
    ASSERT_FALSE(record.disk_images.empty());
    const std::vector<PObject> specs = m_server.deviceSpecs();
    ASSERT_EQ(1u, specs.size());
    // The device description sent to the server must equal, byte for byte, what the stored record
    // renders.
    const PObject::buffer_type &sent = specs[0]["snapshot_info"].asBuffer();
    EXPECT_EQ(record.toDeviceSpecString(), std::string(sent.data, sent.size));
    // One script log for each script.
    EXPECT_EQ(2u, m_server.scriptLogs().size());

    const std::vector<int> logged = types(takeTaskLogs());
    // Returns logged.size() for a type that was not logged. The first assertion below relies on
    // this to prove the device-spec log exists.
    auto at = [&](int type) {
        return std::find(logged.begin(), logged.end(), type) - logged.begin();
    };
    ASSERT_LT(at(vanenvk::LOG_PC_COLLECT_DEVICE_SPEC), static_cast<long>(logged.size()));
    // The chain of checks sets the order: pre-script, then device-spec collection, then
    // post-script, then the end of the upload.
    EXPECT_LT(at(vanenvk::LOG_PC_EXEC_PRE_SCRIPT), at(vanenvk::LOG_PC_COLLECT_DEVICE_SPEC));
    EXPECT_LT(at(vanenvk::LOG_PC_COLLECT_DEVICE_SPEC), at(vanenvk::LOG_PC_EXEC_POST_SCRIPT));
    EXPECT_LT(at(vanenvk::LOG_PC_EXEC_POST_SCRIPT), at(vanenvk::LOG_PC_UPLOAD_DEVICE_SPEC_FINISH));
    EXPECT_EQ(1, localCount(vanenvk::LOG_TASK_START));
    std::string volume;
    EXPECT_EQ(0, SystemDB::getConfig("mac_cache_volume_id", volume));
    EXPECT_FALSE(volume.empty());

    // A rerun of the event finds the snapshot: none taken, no script, no
    // second start log.
    BackupRestoreEvent again = e;
    // The event copy carries the snapshot id from the first run, which is how the rerun finds the
    // snapshot.
    ASSERT_EQ(JOB_RESPONSE_FINISHED, runSteps(again, calls));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(e.snapshot_id, again.snapshot_id);
    const std::vector<std::string> rerun = journal();
    // No snapshot is created and no script runs again; the stamps file is unchanged.
    EXPECT_EQ(countOf(ran, "fs_snapshot_create"), countOf(rerun, "fs_snapshot_create"));
    EXPECT_EQ(1, countOf(rerun, "df /pre-script-ran"));
    EXPECT_EQ("pre\npost\n", vanetest::readFile(m_work.file("stamps")));
    EXPECT_EQ(1, localCount(vanenvk::LOG_TASK_START));
    for (int type : types(takeTaskLogs())) {
        EXPECT_NE(vanenvk::LOG_PC_COLLECT_DEVICE_SPEC, type);
    }

    // A resumed run whose record lost its snapshots takes none either: it
    // fails, telling the server, and sends no description.
    record.disk_images.clear();
    ASSERT_EQ(0, SystemDB::updateSnapshot(record));
    BackupRestoreEvent resumed = e;
    resumed.resume_info = "{\"images\": []}";
    // Fails locally before the tail is reached.
    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runSteps(resumed, calls));
    EXPECT_EQ(0, calls);
    const std::vector<Entry> logs = takeTaskLogs();
    const auto missing = std::find_if(logs.begin(), logs.end(), [](const Entry &entry) {
        return entry.first == vanenvk::LOG_PC_SNAPSHOT_NOT_FOUND;
    });
    ASSERT_NE(logs.end(), missing);
    // The not-found log carries an empty volume name, since the record lists no images.
    EXPECT_EQ("", missing->second["volume_name"].asString());
    EXPECT_EQ(countOf(ran, "fs_snapshot_create"), countOf(journal(), "fs_snapshot_create"));
    // Two descriptions in all: the first run's and the rerun's. The resumed run added none.
    EXPECT_EQ(2u, m_server.deviceSpecs().size());
}

} // namespace
