/*
 * Tests of BackupContext against a system database in a temporary folder, with task 1 ("one")
 * loaded into the shared service state. setEventInfo must keep the event even when its task is
 * unknown, while the task settings stay as they were. The byte counter must clamp at the total and
 * be shown the same way through the service state, and concurrent increments must add up. The
 * progress cases run in a forked child, because the singleton's once-a-second update clock cannot
 * be reset.
 */
#include "system-db/backup_context.h"

#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The uuid is derived from the name, so each task gets a distinct one.
TaskInfo task(uint64_t id, const std::string &name) {
    TaskInfo info;
    info.id = id;
    info.name = name;
    info.task_uuid = "uuid-" + name;
    return info;
}

class BackupContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        // Task 1 is the only task the service state knows.
        BackupDataManager::getInstance()->updateAllTaskInfos({task(1, "one")});
    }
    void TearDown() override {
        BackupDataManager::getInstance()->clearAllTaskInfos();
        SystemDB::destroy();
    }

    macsim::ScopedFakeClock m_clock;
    vanetest::TempDir m_dir;
    BackupContext m_context;
};

TEST_F(BackupContextTest, AnUnknownTaskKeepsTheOldSettingsButTakesTheEvent) {
    // Before any event the status is empty.
    EXPECT_EQ(m_context.getStatus(), "");
    BackupRestoreEvent known;
    known.id = 1;
    known.task_id = 1;
    ASSERT_EQ(m_context.setEventInfo(known), 0);
    EXPECT_EQ(m_context.getTaskInfo().name, "one");

    // The capture is opened with its own log setting, so the error line below can be matched.
    vanetest::LogCapture log("running_task_backup=6\n");
    BackupRestoreEvent unknown;
    unknown.id = 2;
    unknown.task_id = 42;
    // -1 reports the unknown task, yet the event is stored and the earlier task settings stay.
    EXPECT_EQ(m_context.setEventInfo(unknown), -1);
    EXPECT_EQ(m_context.getEventInfo().id, 2u);
    EXPECT_EQ(m_context.getTaskInfo().name, "one");
    EXPECT_NE(log.text().find("[ERROR] backup-context ("), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("BackupHandler: getTaskInfo (42) failed"), std::string::npos);
}

// The service state is a process-wide singleton whose progress clock cannot
// be reset: the progress cases run in a process of their own, which reports
// every mismatch and exits with 0 when there was none.
void expectInFreshProcess(const std::function<std::string()> &check) {
    // EXPECT_EXIT forks, so the child's changes to the singleton never reach other tests.
    EXPECT_EXIT(
        {
            const std::string mismatches = check();
            std::fputs(mismatches.c_str(), stderr);
            std::exit(mismatches.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The count stops at the total, also for counts that would wrap, and what
// the desktop application is shown never exceeds it.
TEST_F(BackupContextTest, CurrentBytesNeverPassTheTotal) {
    // Runs in the child; the returned text is printed to stderr there, so any mismatch shows up in
    // the death-test output.
    expectInFreshProcess([this] {
        std::ostringstream mismatches;
        BackupDataManager *state = BackupDataManager::getInstance();
        // With no total set yet, the increase is dropped and the count stays 0.
        m_context.increaseCurrentBytes(500);
        if (m_context.getCurrentBytes() != 0) {
            mismatches << "counted without a total\n";
        }
        m_context.setTotalBytes(1000);
        struct Step {
            uint64_t add;
            uint64_t expected;
        } steps[] = {{400, 400}, {0, 400}, {700, 1000}, {1, 1000}, {UINT64_MAX, 1000}};
        for (const Step &step : steps) {
            m_clock->advance(1s); // the service state takes one update a second
            m_context.increaseCurrentBytes(step.add);
            uint64_t current = 0;
            uint64_t total = 0;
            int speed = 0;
            state->getTransferInfo(current, total, speed);
            if (m_context.getCurrentBytes() != step.expected || current != step.expected ||
                total != 1000) {
                mismatches << "after adding " << step.add << ": " << m_context.getCurrentBytes()
                           << ", shown " << current << " of " << total << "\n";
            }
        }
        return mismatches.str();
    });
}

TEST_F(BackupContextTest, ConcurrentCountsAddUp) {
    expectInFreshProcess([this] {
        // A total of UINT64_MAX means no clamping can hide a lost increment.
        m_context.setTotalBytes(UINT64_MAX);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([this] {
                for (int n = 0; n < 1000; ++n) {
                    m_context.increaseCurrentBytes(3);
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        // Four threads times 1000 increments of 3 bytes make 12000.
        return m_context.getCurrentBytes() == 12000u
                   ? std::string()
                   : "counted " + std::to_string(m_context.getCurrentBytes()) + "\n";
    });
}

} // namespace
