// The real daemon stopped with SIGTERM while asr copies an incremental, just
// after the server dropped the image's upload link (and refuses a new one):
// the dedup worker has paused the stream and turned the kernel extension's
// write blocking on, so asr waits in the middle of its copy when the stop
// comes, and the job sees the lost link before the stop. At points spread
// through the copy the daemon must end with 0 in bounded time, leave no
// program of its own running and the writes unblocked, and after a restart
// finish the same version, incremental on the same base, with the committed
// image holding the data volume's snapshot.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "kext/io_connect.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_link.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/child_descriptors.h"
#include "testing/support/log_follower.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kPausedStopPassword[] = "Paused-pw-7718";
const uint64_t kPausedStopTaskId = 35;
const char kPausedStopTaskUuid[] = "task-uuid-paused-stop";
constexpr uint64_t kPausedStopMiB = 1048576;

// The longest a stop may take: the daemon's own waits are scaled down here,
// so a stop that takes longer waits on something that never comes.
constexpr auto kStopLimit = 30s;

// The image's writes (of up to a MiB each) that the server takes once asr
// runs, before it drops the upload link. asr runs ahead of the server by
// what the daemon's pipeline holds, about 32 MiB: with 80 MiB changed these
// stops come at about two fifths, a half and two thirds of asr's writes, and
// each checks that asr still runs.
const size_t kPausedStopWrites[] = {1, 16, 32};

// What each stop showed, for the record of the run.
struct StopRecord {
    size_t writes = 0;
    uint64_t bytesAtServer = 0;
    bool asrRunning = false;
    bool ended = false;
    int exitCode = -1;
    double seconds = 0;
    std::vector<std::string> left;
    std::string writeBlocking = "not asked";
    bool imageEqual = false;

    std::string text() const {
        std::ostringstream out;
        out.setf(std::ios::fixed);
        out.precision(1);
        out << "after " << writes << " writes (" << double(bytesAtServer) / kPausedStopMiB
            << " MiB of the copy at the server), asr " << (asrRunning ? "copying" : "not running")
            << ": exit " << (ended ? std::to_string(exitCode) : std::string("none")) << " in "
            << seconds << " s, children left: ";
        if (left.empty()) {
            out << "none";
        }
        for (size_t i = 0; i < left.size(); ++i) {
            out << (i > 0 ? ", " : "") << left[i];
        }
        out << ", write blocking " << writeBlocking << ", resumed image "
            << (imageEqual ? "equals its snapshot" : "not equal or not compared");
        return out.str();
    }
};

// Puts a stop's figures in the test's record (and its output) when its
// round ends, however it ends: a stop that hangs ends the test at once.
class StopReport {
public:
    explicit StopReport(std::string name) : m_name(std::move(name)) {}
    ~StopReport() {
        ::testing::Test::RecordProperty(m_name, record.text());
        std::printf("%s: %s\n", m_name.c_str(), record.text().c_str());
        std::fflush(stdout);
    }
    StopReport(const StopReport &) = delete;
    StopReport &operator=(const StopReport &) = delete;

    StopRecord record;

private:
    const std::string m_name;
};

// Whether the kernel extension holds the virtual disks' writes, asked
// through its user client as the daemon asks it; false when it cannot be
// asked (the user client of an ended daemon may take a moment to go).
bool writesBlocked(bool &blocked) {
    IOConnect kext;
    if (kext.open(IOConnect::kBundleV2) != 0) {
        return false;
    }
    const bool asked = kext.getWriteBlocking(blocked) == 0;
    kext.close();
    return asked;
}

class PausedStopTest : public vanetest::SmallStorageBackupFixture {
protected:
    PausedStopTest()
        : SmallStorageBackupFixture(kPausedStopPassword, kPausedStopTaskId, kPausedStopTaskUuid,
                                    "Mac") {}

    // Large enough that asr's copy of an incremental outlasts the lag of
    // the upload behind it.
    static constexpr uint64_t kVolumeSize = 96 * kPausedStopMiB;
    static constexpr uint64_t kChangedBytes = 80 * kPausedStopMiB;
    uint64_t dataSize() const override { return kVolumeSize; }

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(vanetest::kBackupLogComponents);
        serve(task());
    }

    // A daemon the test left is held to the same bound as the stops under
    // test (the default one is wider); the sandbox's stop bounds itself.
    void TearDown() override {
        if (m_daemon.pid() > 0) {
            EXPECT_EQ(m_daemon.stop(kStopLimit), 0);
        }
        SmallStorageBackupFixture::TearDown();
    }

    // Each failure adds a part to the test's result.
    static int failuresSoFar() {
        return ::testing::UnitTest::GetInstance()
            ->current_test_info()
            ->result()
            ->total_part_count();
    }

    // The server refuses to start a block upload again (it hangs up), so the
    // job cannot reopen the dropped link before the stop reaches it; or
    // starts them again.
    void refuseUploadStarts(bool refuse) {
        if (refuse) {
            vanetest::ServerDouble::Reply hangUp;
            hangUp.hangUp = true;
            m_server.setReply("backup/upload_block", hangUp);
        } else {
            m_server.clearReply("backup/upload_block");
        }
    }

    // Starts the `count`th backup, lets the server drop the upload link
    // after `writes` writes taken once asr runs, and stops the daemon with
    // SIGTERM as soon as the dedup worker pauses for it. Fills `record`; a
    // fatal failure when the stop was not the one under test or the daemon
    // did not end (then killed).
    void stopWhilePaused(size_t count, size_t writes, StopRecord &record) {
        record.writes = writes;
        vanetest::LogFollower log(host(kWorkingSpace) + "/log/log.txt");
        ASSERT_TRUE(startBackupNow(count));
        const pid_t daemon = m_daemon.pid();
        ASSERT_TRUE(vanetest::waitUntil(
            [&] {
                std::this_thread::sleep_for(5ms);
                return vanetest::runsBelow(daemon, "asr");
            },
            120s))
            << "asr never ran\n"
            << daemonLog();
        vanetest::ChildDescriptorWatch children(daemon, macsim::toolDescriptorRecordPath());
        size_t writesBefore = 0;
        uint64_t bytesBefore = 0;
        writesSince(0, writesBefore, bytesBefore);
        refuseUploadStarts(true);
        m_server.imageStore().dropAfterWrites(writes);
        const size_t checks = completionChecks();
        bool paused = false;
        ASSERT_TRUE(vanetest::waitUntil(
            [&] {
                std::this_thread::sleep_for(2ms);
                paused = log.text().find(": Pausing\n") != std::string::npos;
                return paused || completionChecks() > checks;
            },
            120s))
            << "the upload link was never dropped\n"
            << daemonLog();
        ASSERT_TRUE(paused) << "the image was done before the server dropped its link";
        record.asrRunning = vanetest::runsBelow(daemon, "asr");
        size_t taken = 0;
        writesSince(0, taken, record.bytesAtServer);
        record.bytesAtServer -= bytesBefore;
        const size_t links = m_server.connections().size();
        const auto stopped = std::chrono::steady_clock::now();
        record.ended = m_daemon.stopWithin(kStopLimit, record.exitCode);
        record.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        if (!record.ended) {
            const bool answers = vanetest::simAnswersWithin(5s);
            m_daemon.kill();
            record.left = children.stillRunning();
            FAIL() << "the daemon did not end within 30 s of SIGTERM; asr "
                   << (record.asrRunning ? "was copying" : "had ended")
                   << ", macsimd answers: " << (answers ? "yes" : "no");
        }
        EXPECT_TRUE(record.asrRunning) << "asr had ended before the stop: the point lies past "
                                          "the copy";
        EXPECT_EQ(record.exitCode, 0);
        EXPECT_NE(log.text().find(": Paused\n"), std::string::npos)
            << "the writes were never blocked";
        // The daemon stops its programs before it ends; a killed one may take
        // a moment to go.
        vanetest::waitUntil(
            [&] {
                std::this_thread::sleep_for(20ms);
                record.left = children.stillRunning();
                return record.left.empty();
            },
            2s);
        EXPECT_TRUE(record.left.empty()) << record.text();
        bool blocked = true;
        if (vanetest::waitUntil([&] { return writesBlocked(blocked); }, 10s)) {
            record.writeBlocking = blocked ? "on" : "off";
        }
        EXPECT_EQ(record.writeBlocking, "off");
        refuseUploadStarts(false);
        waitUntilLinksClosed(links);
    }
};

TEST_F(PausedStopTest, SigtermWhileAsrWaitsOnALostUploadLinkEndsTheDaemonAndTheBackupResumes) {
    int version = firstFullBackup(60s);
    ASSERT_FALSE(HasFailure());
    int round = 0;
    for (const size_t writes : kPausedStopWrites) {
        const std::string name = "stop" + std::to_string(++round);
        SCOPED_TRACE(name + " after " + std::to_string(writes) + " writes");
        rewriteBlocks(1, 20 + round, kChangedBytes);
        const RoundStart start = nextRoundOn(version);
        const size_t count = start.count;
        const size_t logsBefore = m_server.reportedLogs().size();
        const size_t journalBefore = m_server.journal().size();

        StopReport report(name);
        StopRecord &record = report.record;
        stopWhilePaused(count, writes, record);
        if (HasFatalFailure()) {
            return;
        }
        restartOnStoredLink();
        ASSERT_FALSE(HasFatalFailure());
        tellRunning(count);
        ASSERT_TRUE(completionChecked(start.completionChecks + 1)) << daemonLog();
        const int failures = failuresSoFar();
        expectImageMatchesSnapshotsSince(start.snapshots);
        record.imageEqual = failuresSoFar() == failures;

        const std::vector<std::string> found = m_server.imageStore().violations();
        EXPECT_EQ(found.size(), start.violations) << found.back();
        // The same version goes on, incremental on the version before.
        expectResumedIncrementalOn(version, count, journalBefore, logsBefore, version);
        ASSERT_FALSE(HasFailure()) << daemonLog();
    }
}

} // namespace
