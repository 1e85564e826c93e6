// A backup through the real daemon in a simulated Mac linked to the server
// double: a local "backup now" of the system volumes, then the committed image
// must hold what the data volume's snapshot holds; then an incremental after
// the Mac's users rewrote some of its blocks.
#include "event-handlers/running-task/tests/storage_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"
#include "service/backup_restore_event_list.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db-data.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kPassword[] = "Backup-pw-5523";
const uint64_t kMiB = 1048576ull;
const uint64_t kDataSize = 16 * kMiB;
const char *const kContainerUuid = "74B03C3E-64EE-5C22-A55E-A183127492A7";
const char *const kGroupUuid = "4B818091-C5C2-5322-B646-028DE5D57C4D";
const char *const kDataUuid = "CF6C57FE-05CA-514E-93CA-0671E07A4365";
const uint64_t kTaskId = 17;
const char kTaskUuid[] = "task-uuid-daemon";
// Writes of the image before the server drops the upload link: past the
// layout's few, among the data volume's 2 MiB ones.
const size_t kWritesBeforeTheDrop = 5;

std::string image() {
    return std::string(kContainerUuid) + "_" + kGroupUuid + ".img";
}

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Each case runs with the task's "encryption" off (a plain upload link) and
// on (the link upgraded to TLS, where the stream's tasks receive while other
// stages send on the same connection).
class BackupDaemonTest : public vanetest::LinkedDaemonTest,
                         public ::testing::WithParamInterface<bool> {
protected:
    BackupDaemonTest() : LinkedDaemonTest(kPassword) {}

    // The storage Mac with a data volume of a few MiB, all of them used.
    std::string macFixture() const override {
        // The daemon copies volumes of macOS 13 only with full disk access.
        return vanetest::writeStorageFixture(m_fixtureDir.path() + "/storage-small.json", kDataUuid,
                                             kDataSize, true);
    }

    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // What the installer leaves: the kernel extension's bundle, the
        // folder of the stream's read cache and the daemon's layout templates.
        std::filesystem::create_directories(host("/Library/Norvane/Halcyra/HalcyraKextV2.kext"));
        std::filesystem::create_directories(host("/Library/Norvane/Halcyra/Halcyra_Reserved"));
        const std::string resources = host("/Applications/Norvane Halcyra Agent.app/Contents/"
                                           "Norvane Halcyra Daemon.app/Contents/Resources");
        std::filesystem::create_directories(resources);
        std::filesystem::copy_file(vanetest::buildDir() + "/resources/daemon/replay_file.tar.bz2",
                                   resources + "/replay_file.tar.bz2");
        logInfoOf(
            "event_list=6\nbackup_restore_worker=6\nrunning_task_backup=6\ndefault_component=6\n");
        TaskInfo task;
        task.id = kTaskId;
        task.task_uuid = kTaskUuid;
        task.name = "Mac";
        // The system volumes: the boot group's System and Data.
        task.source_type = 2;
        task.backup_external = false;
        task.encryption = GetParam();
        task.sched_content = R"({"schedule_setting_type": 1})";
        m_server.setTasks({task.toPObject()});
        m_server.setReply("backup/check_complete", ServerDouble::completionStatus("complete"));
    }

    // The server runs the backup the daemon registered `count`th, and tells
    // it so; after a lost link it tells it again, with what it holds of the
    // run's images.
    void tellRunning(size_t count, const std::string &resumeInfo = "") {
        PObject running = ServerDouble::runningBackupTask(m_server.backupTasks()[count - 1]);
        running["backup_task"]["task_name"] = "Mac";
        running["backup_task"]["task_uuid"] = kTaskUuid;
        if (!resumeInfo.empty()) {
            running["backup_task"]["resume_info"] = resumeInfo;
        }
        m_server.announceRunningTasks({running}, ++m_serverEvents);
    }

    // A backup now, as the desktop application asks for it; true once the
    // server was asked whether the version is complete for the `count`th time.
    // `drops`: upload links the store's faults drop on the way; after each
    // the server runs the backup on from what it holds.
    bool backUp(size_t count, size_t drops = 0) {
        const std::string request =
            R"({"action": "generate_event", "event_type": "backup", "task_id": )" +
            std::to_string(kTaskId) + R"(, "task_name": "Mac", "task_uuid": ")" + kTaskUuid +
            R"("})";
        // The daemon takes the request once it has fetched the task after
        // the link.
        if (!vanetest::waitUntil([&] { return ask(request)["event_id"].asInteger() > 0; }, 20s)) {
            ADD_FAILURE() << "the daemon never queued the backup";
            return false;
        }
        if (!m_server.waitUntil([&] { return m_server.backupTasks().size() >= count; }, 60s)) {
            ADD_FAILURE() << "the daemon never registered the backup";
            return false;
        }
        const size_t droppedBefore = m_server.imageStore().drops();
        tellRunning(count);
        for (size_t drop = 1; drop <= drops; ++drop) {
            // Nothing more arrives on a dropped link: what the store holds
            // now is where the run goes on from.
            if (!vanetest::waitUntil(
                    [&] { return m_server.imageStore().drops() >= droppedBefore + drop; }, 120s)) {
                ADD_FAILURE() << "the upload link was dropped " << drop - 1 << " times only";
                return false;
            }
            tellRunning(count, m_server.imageStore().resumeInfo());
        }
        return m_server.waitUntil(
            [&] {
                size_t asked = 0;
                for (const auto &received : m_server.journal()) {
                    asked += received.request["subaction"].asString() == "check_complete";
                }
                return asked >= count;
            },
            180s);
    }

    static void rewriteBlocks(int every) {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_volume_write";
        request["volume"] = "disk1s1";
        request["seed"] = 7;
        for (uint64_t block = 0; block < kDataSize / 4096; block += every) {
            request["blocks"].append(Json::UInt64(block));
        }
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0);
    }

    // asr reads back each piece it writes to the image at once: a read that
    // meets its write in one batch of the disk's queue must see it.
    static void asrReadsBack() {
        Json::Value request;
        request["op"] = "call";
        request["call"] = "sim_asr_read_back";
        request["on"] = true;
        Json::Value reply;
        std::string error;
        ASSERT_TRUE(macsim::simRequest(request, reply, error)) << error;
        ASSERT_EQ(reply["result"].asInt(), 0);
    }

    // The data volume's snapshots the simulated Mac holds, by name.
    static std::set<std::string> snapshots() {
        std::set<std::string> names;
        Json::Value state;
        std::string error;
        EXPECT_TRUE(macsim::readState(state, error)) << error;
        for (const Json::Value &c : state["containers"]) {
            for (const Json::Value &v : c["volumes"]) {
                if (v["uuid"].asString() != kDataUuid) {
                    continue;
                }
                for (const Json::Value &s : v["snapshots"]) {
                    names.insert(s["name"].asString() + "|" + s["uuid"].asString());
                }
            }
        }
        return names;
    }

    // The one snapshot taken since `before`.
    static std::string newSnapshotUuid(const std::set<std::string> &before) {
        std::string found;
        for (const std::string &entry : snapshots()) {
            if (before.count(entry) == 0) {
                EXPECT_TRUE(found.empty()) << "a second new snapshot: " << entry;
                found = entry.substr(entry.find('|') + 1);
            }
        }
        return found;
    }

    // The committed image holds, at the data volume's region, what the
    // source snapshot holds.
    void expectImageMatches(const std::string &snapshotUuid) {
        ASSERT_FALSE(snapshotUuid.empty()) << "the daemon took no snapshot";
        ASSERT_TRUE(m_server.imageStore().committed(image()));
        const vanetest::ImageVolume data =
            vanetest::imageVolume(m_server.imageStore(), image(), "Data");
        ASSERT_TRUE(data.superblock) << "the image starts with no container superblock";
        ASSERT_TRUE(data.found) << "the image holds no data volume";
        const std::string expected =
            fileBytes(macsim::simFolder() + "/state/data/" + kDataUuid + "/" + snapshotUuid);
        ASSERT_EQ(expected.size(), kDataSize);
        const std::string held = m_server.imageStore().read(image(), data.offset, expected.size());
        EXPECT_TRUE(held == expected) << "the data volume's copy differs from the snapshot";
        const std::vector<std::string> violations = m_server.imageStore().violations();
        EXPECT_TRUE(violations.empty()) << violations.front();
        expectUploadLinksAsTheTaskAsks();
    }

    // Every upload link so far was upgraded to TLS exactly when the task
    // asks for encryption.
    void expectUploadLinksAsTheTaskAsks() {
        size_t uploadLinks = 0;
        for (const ServerDouble::Connection &connection : m_server.connections()) {
            if (connection.uploadLink) {
                ++uploadLinks;
                EXPECT_EQ(connection.tls, GetParam()) << connection.tlsVersion;
            }
        }
        EXPECT_GT(uploadLinks, 0u);
    }

    // Entries of this log type the daemon reported to the server.
    size_t reported(vanenvk::LogType type) const {
        size_t count = 0;
        for (const PObject &entry : m_server.reportedLogs()) {
            count += entry["log_type"].asInteger() == static_cast<uint64_t>(type);
        }
        return count;
    }

    vanetest::TempDir m_fixtureDir;
    // The id of the server's last event for the daemon.
    uint64_t m_serverEvents = 100;
};

TEST_P(BackupDaemonTest, AFullThenAnIncrementalBackupNowEachCommittedAsTheSnapshotHoldsIt) {
    link();
    ASSERT_FALSE(HasFatalFailure());
    asrReadsBack();
    std::set<std::string> before = snapshots();
    ASSERT_TRUE(backUp(1)) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
        << daemonLog();
    expectImageMatches(newSnapshotUuid(before));
    ASSERT_FALSE(HasFailure()) << daemonLog();
    ASSERT_EQ(1u, m_server.backupTasks().size());
    EXPECT_EQ(0, m_server.backupTasks()[0]["base_version_id"].asInt32());

    // The Mac's users rewrite 5 % of the data volume's blocks; the server
    // now holds version 1 as the base of the next.
    rewriteBlocks(20);
    m_server.setBaseVersion(kTaskId, 1);
    m_server.imageStore().startVersion(image(), 1);
    const size_t sentBefore = m_server.imageStore().messages().size();
    before = snapshots();
    ASSERT_TRUE(backUp(2)) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
        << daemonLog();
    expectImageMatches(newSnapshotUuid(before));
    ASSERT_EQ(2u, m_server.backupTasks().size());
    EXPECT_EQ(1, m_server.backupTasks()[1]["base_version_id"].asInt32());
    // Only what changed travels: far less than the volume.
    uint64_t sent = 0;
    const std::vector<PObject> messages = m_server.imageStore().messages();
    for (size_t i = sentBefore; i < messages.size(); ++i) {
        if (messages[i]["type"].asString() == "send") {
            sent += messages[i]["length"].asUInt64();
        }
    }
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, kDataSize / 4) << daemonLog();
}

TEST_P(BackupDaemonTest, UploadLinksLostMidImageAreResumedOnThePausedImagesWhichStillMatch) {
    link();
    ASSERT_FALSE(HasFatalFailure());
    // A full backup loses its link among the data volume's writes.
    std::set<std::string> before = snapshots();
    m_server.imageStore().dropAfterWrites(kWritesBeforeTheDrop);
    ASSERT_TRUE(backUp(1, 1)) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
        << daemonLog();
    expectImageMatches(newSnapshotUuid(before));
    ASSERT_FALSE(HasFailure()) << daemonLog();

    // The incremental loses it in the middle of its first pull (the
    // server's word on the writes so far), and again in the image's first
    // checkpoint, when the copy has ended and only the commit is left.
    rewriteBlocks(20);
    m_server.setBaseVersion(kTaskId, 1);
    m_server.imageStore().startVersion(image(), 1);
    before = snapshots();
    m_server.imageStore().dropMidPull();
    m_server.imageStore().dropMidCommand();
    ASSERT_TRUE(backUp(2, 2)) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
        << daemonLog();
    expectImageMatches(newSnapshotUuid(before));
    EXPECT_EQ(2u, m_server.backupTasks().size()) << "a run was registered again";

    // Each time a new upload link went on with the run...
    std::vector<PObject> starts;
    std::set<size_t> links;
    for (const auto &received : m_server.journal()) {
        if (received.request["subaction"].asString() == "upload_block") {
            starts.push_back(received.request);
            links.insert(received.connection);
        }
    }
    ASSERT_EQ(5u, starts.size()) << daemonLog();
    EXPECT_EQ(5u, links.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(i != 0 && i != 2, starts[i]["resume"].asBool()) << "start " << i;
    }
    // ...on the paused pipeline: the stream kept its working image, where a
    // fresh attempt would have opened the image's next one.
    for (const PObject &message : m_server.imageStore().messages()) {
        const std::string name = message["image_name"].asString();
        EXPECT_TRUE(name.empty() || name == image() || name.find("_0.img") != std::string::npos)
            << "a stream message names " << name;
    }
    // Each image started once and ended once, with no failure.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH) >= 2; }, 30s))
        << daemonLog();
    EXPECT_EQ(2u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_START));
    EXPECT_EQ(2u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH));
    EXPECT_EQ(0u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH_ERROR));
}

INSTANTIATE_TEST_SUITE_P(Link, BackupDaemonTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Tls" : "Plain";
                         });

} // namespace
