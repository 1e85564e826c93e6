// The real daemon killed with SIGKILL in the middle of a backup's image, once
// in a full and once in an incremental: started again, it runs the backup on
// from what the server holds, and the committed image still holds what the
// data volume's snapshot holds, byte for byte.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kKillPassword[] = "Kill-pw-8842";
const uint64_t kKillTaskId = 23;
const char kKillTaskUuid[] = "task-uuid-kill";

// The daemon this process started: its child of that program name.
pid_t daemonChild() {
    const std::string parent = std::to_string(::getpid());
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    pid_t found = -1;
    while (const dirent *entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (comm) state ppid ..."; the name may hold spaces.
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        std::string ppid;
        rest >> state >> ppid;
        if (ppid == parent && line.compare(open + 1, close - open - 1, "norvane-backupd") == 0 &&
            state != "Z") {
            found = static_cast<pid_t>(std::atoi(name.c_str()));
        }
    }
    ::closedir(proc);
    return found;
}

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
        const pid_t daemon = daemonChild();
        ASSERT_GT(daemon, 0);
        ASSERT_EQ(0, ::kill(daemon, SIGKILL));
        // Reaps it: its exit code tells the signal.
        EXPECT_EQ(128 + SIGKILL, m_daemon.stop());
        m_server.imageStore().release();
        // The killed daemon's requests, its own numbering among them, are
        // all taken before the new one numbers from 0 again.
        const size_t links = m_server.connections().size();
        ASSERT_TRUE(m_server.waitUntil(
            [&] {
                const std::vector<ServerDouble::Connection> connections = m_server.connections();
                for (size_t i = 0; i < links; ++i) {
                    if (!connections[i].closed) {
                        return false;
                    }
                }
                return true;
            },
            60s))
            << "the killed daemon's links stayed open";
        const size_t loginsBefore = requestsOf("auth").size();
        startDaemon();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(
            m_server.waitUntil([&] { return requestsOf("auth").size() > loginsBefore; }, 60s))
            << "the stored link did not log in again\n"
            << daemonLog();
        tellRunning(count, m_server.imageStore().resumeInfo());
    }

    // True once the server was asked whether the version is complete for
    // the `count`th time and the image is committed.
    bool completed(size_t count) {
        return completionChecked(count) &&
               m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s);
    }

    // The committed image holds, at the data volume's region, what each
    // snapshot taken since `before` holds (the run that was killed may have
    // taken one of its own; nothing was written in between).
    void expectImageMatchesSnapshotsSince(const std::set<std::string> &before) {
        ASSERT_TRUE(m_server.imageStore().committed(image()));
        const vanetest::ImageVolume data =
            vanetest::imageVolume(m_server.imageStore(), image(), "Data");
        ASSERT_TRUE(data.superblock) << "the image starts with no container superblock";
        ASSERT_TRUE(data.found) << "the image holds no data volume";
        const std::string held = m_server.imageStore().read(image(), data.offset, kDataSize);
        size_t compared = 0;
        for (const std::string &uuid : snapshots()) {
            if (before.count(uuid) != 0) {
                continue;
            }
            const std::string expected = dataSnapshotBytes(uuid);
            ASSERT_EQ(expected.size(), kDataSize);
            EXPECT_TRUE(held == expected)
                << "the data volume's copy differs from snapshot " << uuid;
            ++compared;
        }
        EXPECT_GT(compared, 0u) << "the daemon took no snapshot";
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
    expectImageMatchesSnapshotsSince(before);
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
    expectImageMatchesSnapshotsSince(before);
}

} // namespace
