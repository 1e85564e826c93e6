// The real daemon stopped with SIGTERM while an incremental's copy runs, ten
// times over, at points spread through the copy: while asr runs, among the
// image's writes to the server, and just after the server committed the
// image but before the daemon learned so. Each time it starts again, the
// server tells it what it holds of the running backup, as a server does, and
// the daemon finishes the same version, incremental on the same base: the
// committed image holds the data volume's snapshot, and the store saw no
// breach of its stream.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_control.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/child_descriptors.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kStopPassword[] = "Stop-pw-5512";
const uint64_t kStopTaskId = 31;
const char kStopTaskUuid[] = "task-uuid-stop";
// The transferring status of the daemon while an image is copied.
const uint64_t kTransferring = 12291;

// Where the copy waits when the daemon is stopped.
enum class Hold {
    Asr,    // asr runs, held by the simulated Mac before it copies
    Writes, // the stream, after this many of the image's writes
    Commit, // the stream, once the server committed the image
};

struct StopPoint {
    Hold hold;
    size_t writes;
};

// asr writes every changed block before the first reaches the server; an
// incremental of every 10th block rewritten then streams about 420 writes.
// A stop once the server committed the image comes last: the version's
// cache folder then has no records, and the next version's image would be
// copied in full.
const StopPoint kStopPoints[] = {
    {Hold::Asr, 0},      {Hold::Writes, 1}, {Hold::Writes, 60},  {Hold::Writes, 120},
    {Hold::Writes, 180}, {Hold::Asr, 0},    {Hold::Writes, 240}, {Hold::Writes, 300},
    {Hold::Writes, 360}, {Hold::Commit, 0},
};

class StoppedBackupTest : public vanetest::SmallStorageBackupFixture {
protected:
    StoppedBackupTest()
        : SmallStorageBackupFixture(kStopPassword, kStopTaskId, kStopTaskUuid, "Mac") {}

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(vanetest::kBackupLogComponents);
        serve(task());
    }

    // Holds the copy where `point` says and starts the `count`th backup;
    // returns once the daemon waits there.
    void startBackupHeldAt(const StopPoint &point, size_t count) {
        vanetest::ImageStore &store = m_server.imageStore();
        std::string error;
        if (point.hold == Hold::Asr) {
            // This copy only: the next daemon's asr runs.
            macsim::Fault hang = macsim::hangForever("asr");
            hang.repeatLast = false;
            ASSERT_TRUE(macsim::injectFault(hang, error)) << error;
        } else if (point.hold == Hold::Commit) {
            store.holdAfterCommit();
        } else {
            store.holdAfterWrites(point.writes);
        }
        ASSERT_TRUE(startBackupNow(count));
        const auto held = [&] {
            if (point.hold != Hold::Asr) {
                return store.holding() && store.waitingOnHold() > 0;
            }
            int holding = 0;
            return macsim::heldOperations(holding, error) && holding > 0;
        };
        ASSERT_TRUE(vanetest::waitUntil(held, 240s)) << "the copy never reached its stop\n"
                                                     << daemonLog();
    }

    // SIGTERM while the copy waits; once the server has closed every
    // link of the stopped daemon, the daemon starts again on its stored link
    // and the server tells it the running backup again, as it lists it.
    // `streamFrom`: the store's messages before the new daemon's.
    void stopAndRestart(size_t count, size_t &streamFrom) {
        const size_t links = m_server.connections().size();
        // The stream goes on once the daemon has set its stop for everything
        // it runs (its socket closes after that): what it sent before the
        // stop then arrives, and the stream's sends that wait on the server
        // end at once instead of at their time-out.
        ASSERT_EQ(0, ::kill(m_daemon.pid(), SIGTERM));
        EXPECT_TRUE(vanetest::waitUntil(
            [&] { return !vanetest::socketListening(m_daemon.socketPath()); }, 60s));
        m_server.imageStore().release();
        EXPECT_EQ(0, m_daemon.stop());
        waitUntilLinksClosed(links);
        ASSERT_FALSE(HasFatalFailure());
        streamFrom = m_server.imageStore().messages().size();
        restartOnStoredLink();
        ASSERT_FALSE(HasFatalFailure());
        tellRunning(count);
    }
};

TEST_F(StoppedBackupTest, StoppedTenTimesMidCopyEachIncrementalEndsOnItsBaseAndMatches) {
    int version = firstFullBackup(30s);
    ASSERT_FALSE(HasFailure());
    int round = 0;
    for (const StopPoint &point : kStopPoints) {
        SCOPED_TRACE("stop " + std::to_string(round) + " at " +
                     (point.hold == Hold::Asr      ? std::string("asr")
                      : point.hold == Hold::Commit ? std::string("the commit")
                                                   : std::to_string(point.writes) + " writes"));
        rewriteBlocks(10, 8 + round++);
        const RoundStart start = nextRoundOn(version);
        const size_t count = start.count;

        startBackupHeldAt(point, count);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(completionChecks(), start.completionChecks) << "stopped too late";
        EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInteger(), kTransferring);
        if (point.hold == Hold::Asr) {
            EXPECT_TRUE(vanetest::runsBelow(m_daemon.pid(), "asr")) << "asr was not running";
        }
        const size_t logsBefore = m_server.reportedLogs().size();
        const size_t journalBefore = m_server.journal().size();
        size_t streamFrom = 0;
        stopAndRestart(count, streamFrom);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(completionChecked(start.completionChecks + 1)) << daemonLog();

        expectImageMatchesSnapshotsSince(start.snapshots);
        const std::vector<std::string> found = m_server.imageStore().violations();
        EXPECT_EQ(found.size(), start.violations) << found.back();
        // The same version goes on, incremental on the version before, and
        // far fewer bytes are written than the data volume holds.
        expectResumedIncrementalOn(version, count, journalBefore, logsBefore, version);
        ASSERT_FALSE(HasFatalFailure());
        size_t writes = 0;
        uint64_t written = 0;
        writesSince(streamFrom, writes, written);
        EXPECT_LT(written, kDataSize / 4);
        ASSERT_FALSE(HasFailure()) << daemonLog();
    }
}

} // namespace
