// A backup through the real daemon in a simulated Mac linked to the server
// double: a local "backup now" of the system volumes, then the committed image
// must hold what the data volume's snapshot holds; then an incremental after
// the Mac's users rewrote some of its blocks.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_link.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db-data.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kDaemonPassword[] = "Backup-pw-5523";
const uint64_t kDaemonTaskId = 17;
const char kDaemonTaskUuid[] = "task-uuid-daemon";
// Writes of the image before the server drops the upload link: past the
// layout's few, among the data volume's 2 MiB ones.
const size_t kWritesBeforeTheDrop = 5;

// Each case runs with the task's "encryption" off (a plain upload link) and
// on (the link upgraded to TLS, where the stream's tasks receive while other
// stages send on the same connection).
class BackupDaemonTest : public vanetest::SmallStorageBackupFixture,
                         public ::testing::WithParamInterface<bool> {
protected:
    BackupDaemonTest()
        : SmallStorageBackupFixture(kDaemonPassword, kDaemonTaskId, kDaemonTaskUuid, "Mac") {}

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(vanetest::kBackupLogComponents);
        TaskInfo backup = task();
        backup.encryption = GetParam();
        // The schedule as the server writes it: run on request, in a window
        // that allows every hour of the week.
        Json::Value schedule;
        schedule["schedule_setting_type"] = 1;
        schedule["enable_backup_window"] = true;
        schedule["backup_window"] = std::string(7 * 24, '1');
        backup.sched_content = schedule.toStyledString();
        serve(backup);
    }

    // A backup now, as the desktop application asks for it; true once the
    // server was asked whether the version is complete for the `count`th time.
    // `drops`: upload links the store's faults drop on the way; after each
    // the server runs the backup on from what it holds.
    bool backUp(size_t count, size_t drops = 0) {
        const size_t droppedBefore = m_server.imageStore().drops();
        if (!startBackupNow(count)) {
            return false;
        }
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
        return completionChecked(count);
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

    // The one snapshot taken since `before`.
    static std::string newSnapshotUuid(const std::set<std::string> &before) {
        std::string found;
        for (const std::string &uuid : snapshots()) {
            if (before.count(uuid) == 0) {
                EXPECT_TRUE(found.empty()) << "a second new snapshot: " << uuid;
                found = uuid;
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
        const std::string expected = dataSnapshotBytes(snapshotUuid);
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

    // Every error line the daemon's logs hold is one a Mac writes too, and
    // every command that failed is one that fails on a Mac too; anything
    // else is the stand-in failing where a Mac would not, or a fault.
    void expectOnlyTheErrorsAMacWritesToo() {
        // Texts that hold each of their pieces in order; a command's first
        // piece starts it.
        using Pieces = std::vector<std::string>;
        // Error lines besides a failed command's exit status.
        const std::vector<Pieces> errors = {
            // macOS 13 refuses a snapshot of its sealed system volume.
            {"[ERROR] snapshot-controller (", "fs_snapshot_create failed(Operation not permitted). "
                                              "mount_path: '/'"},
            {"[ERROR] snapshot-runner (", "snapshot '/' '", "' error '1'"},
            // The incremental's copy target went with its container's unmount.
            {"[ERROR] asr-cmd-runner (", "'diskutil unmount force '/dev/disk", "' failed with 1"},
            // Just linked, the server's tasks may come before its time: the
            // schedule and the backup window cannot be placed yet. The Mac has
            // no part in it.
            {"[ERROR] schedule-trigger (", "Failed to get server time"},
            {"[ERROR] schedule-trigger (", "findNeedTriggerSchedTask error"},
            {"[ERROR] backup-window (", "Failed to get server date"},
            {"[ERROR] backup-window-handler (", "Failed to get server time"},
            // A backup now asked for before the daemon has fetched the task.
            {"[ERROR] service-handlers (", "generate_event: unknown task "},
            {"[ERROR] service-handlers (", "Failed to handle request"},
        };
        // Commands that fail on a healthy Mac, with what their failure shows.
        const std::vector<Pieces> commands = {
            // The daemon neither crashed nor was killed: grep finds nothing.
            {"log show --last 10m | grep 'crash' | grep 'norvane-backupd' 1>&1' failed return 1 "},
            {"log show --last 10m | grep 'norvane-backupd' | grep 'PID' 1>&1' failed return 1 "},
            // No panic report, no crash report of the daemon.
            {"ls ", "/Library/Logs/DiagnosticReports/*.panic 1>&1' failed return "},
            {"ls ", "/Library/Logs/DiagnosticReports/norvane-backupd* 1>&1' failed return "},
            {"diskutil unmount force '/dev/disk", "' failed return 1 ",
             "was already unmounted or it has a partitioning scheme"},
        };
        auto holds = [](const std::string &text, const std::vector<Pieces> &table, bool anchored) {
            for (const Pieces &pieces : table) {
                size_t at = 0;
                bool all = true;
                for (const std::string &piece : pieces) {
                    const size_t found = text.find(piece, at);
                    all = found != std::string::npos && (!anchored || at != 0 || found == 0);
                    if (!all) {
                        break;
                    }
                    at = found + piece.size();
                }
                if (all) {
                    return true;
                }
            }
            return false;
        };
        // "Dec 15 00:39:24 +0000 ...": a line of its own, not the output of
        // a command logged on the lines before.
        auto startsEntry = [](const std::string &line) {
            return line.size() > 16 && line[3] == ' ' && line[6] == ' ' && line[9] == ':' &&
                   line[12] == ':';
        };
        size_t exitStatuses = 0;
        size_t failedTries = 0;
        for (const auto &file : std::filesystem::directory_iterator(host(kWorkingSpace) + "/log")) {
            if (file.path().extension() == ".gz") {
                continue;
            }
            std::vector<std::string> entries;
            std::istringstream text(vanetest::readFile(file.path()));
            for (std::string line; std::getline(text, line);) {
                if (entries.empty() || startsEntry(line)) {
                    entries.push_back(line);
                } else {
                    entries.back() += "\n" + line;
                }
            }
            for (const std::string &entry : entries) {
                const std::string head = entry.substr(0, entry.find('\n'));
                if (head.find("[INFO] executor (") != std::string::npos &&
                    head.find("' failed return ") != std::string::npos) {
                    ++failedTries;
                    EXPECT_TRUE(holds(entry.substr(entry.find('\'') + 1), commands, true))
                        << "a command failed where a Mac's does not, in " << file.path() << ":\n"
                        << entry;
                } else if (head.find("[ERROR] executor (") != std::string::npos &&
                           head.find("Exit status of the child was ") != std::string::npos) {
                    ++exitStatuses;
                } else if (head.find("[ERROR] ") != std::string::npos) {
                    EXPECT_TRUE(holds(head, errors, false))
                        << "an error a Mac does not write, in " << file.path() << ":\n"
                        << entry;
                }
            }
        }
        // Each failed try of a command writes its exit status once.
        EXPECT_EQ(exitStatuses, failedTries);
    }

    // Entries of this log type the daemon reported to the server.
    size_t reported(vanenvk::LogType type) const {
        size_t count = 0;
        for (const PObject &entry : m_server.reportedLogs()) {
            count += entry["log_type"].asInteger() == static_cast<uint64_t>(type);
        }
        return count;
    }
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
    m_server.setBaseVersion(kDaemonTaskId, 1);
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
    expectOnlyTheErrorsAMacWritesToo();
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
    m_server.setBaseVersion(kDaemonTaskId, 1);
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
