// The real daemon killed with SIGKILL in the middle of a backup's image, once
// in a full and once in an incremental: started again, it runs the backup on
// from what the server holds, and the committed image still holds what the
// data volume's snapshot holds, byte for byte.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kKillPassword[] = "Kill-pw-8842";
const uint64_t kKillTaskId = 23;
const char kKillTaskUuid[] = "task-uuid-kill";

class BackupKillTest : public vanetest::SmallStorageBackupFixture {
protected:
    BackupKillTest()
        : SmallStorageBackupFixture(kKillPassword, kKillTaskId, kKillTaskUuid, "Mac") {}

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(vanetest::kBackupLogComponents);
        serve(task());
    }

    // A backup now, as the desktop application asks for it, registered as
    // the `count`th and told to run; the image store holds the stream once
    // it has taken `writes` writes of it.
    void startBackupHeldAfter(size_t count, size_t writes) {
        m_checksBefore = completionChecks();
        m_server.imageStore().holdAfterWrites(writes);
        ASSERT_TRUE(startBackupNow(count));
    }

    // SIGKILL while the image store holds the stream; once the server has
    // read what the daemon sent before it died, the daemon starts again on
    // its stored link and the server runs the backup on from what it holds.
    void killMidImageAndRestart(size_t count) {
        ASSERT_TRUE(vanetest::waitUntil([&] { return m_server.imageStore().holding(); }, 240s))
            << "the image never got its writes\n"
            << daemonLog();
        ASSERT_EQ(completionChecks(), m_checksBefore) << "killed too late";
        ASSERT_GT(m_daemon.pid(), 0);
        ASSERT_EQ(0, ::kill(m_daemon.pid(), SIGKILL));
        // Reaps it: its exit code tells the signal.
        EXPECT_EQ(128 + SIGKILL, m_daemon.stop());
        m_server.imageStore().release();
        // The killed daemon's requests, its own numbering among them, are
        // all taken before the new one numbers from 0 again.
        waitUntilLinksClosed(m_server.connections().size());
        ASSERT_FALSE(HasFatalFailure());
        restartOnStoredLink();
        ASSERT_FALSE(HasFatalFailure());
        tellRunning(count, m_server.imageStore().resumeInfo());
    }

    // True once the server was asked whether the version is complete for
    // the `count`th time and the image is committed.
    bool completed(size_t count) {
        return completionChecked(count) &&
               m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s);
    }

    // The committed image holds what each snapshot taken since `before`
    // holds, and the store saw no breach of a stream.
    void expectCommittedImageMatchesSnapshotsSince(const std::set<std::string> &before) {
        ASSERT_TRUE(m_server.imageStore().committed(image()));
        expectImageMatchesSnapshotsSince(before);
        // The daemon started again numbers its requests from 0 in a working
        // image of its own: the store checks each image's stream apart.
        const std::vector<std::string> violations = m_server.imageStore().violations();
        EXPECT_TRUE(violations.empty()) << violations.front();
    }

    // Completion checks before the backup being run.
    size_t m_checksBefore = 0;
};

TEST_F(BackupKillTest, KilledMidImageInAFullAndAnIncrementalTheCommittedImagesStillMatch) {
    link();
    ASSERT_FALSE(HasFatalFailure());

    // The full: killed among the data volume's writes.
    std::set<std::string> before = snapshots();
    startBackupHeldAfter(1, 5);
    ASSERT_FALSE(HasFatalFailure());
    killMidImageAndRestart(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(completed(1)) << daemonLog();
    expectCommittedImageMatchesSnapshotsSince(before);
    ASSERT_FALSE(HasFailure()) << daemonLog();

    // The incremental over 5 % of the blocks rewritten: killed after its
    // first write.
    rewriteBlocks(20);
    m_server.setBaseVersion(kKillTaskId, 1);
    m_server.imageStore().startVersion(image(), 1);
    before = snapshots();
    const size_t registered = m_server.backupTasks().size();
    startBackupHeldAfter(registered + 1, 1);
    ASSERT_FALSE(HasFatalFailure());
    killMidImageAndRestart(registered + 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(completed(2)) << daemonLog();
    expectCommittedImageMatchesSnapshotsSince(before);
}

} // namespace
