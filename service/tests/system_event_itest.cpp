// The real norvane-backupd in a simulated Mac: system events that macsimd
// injects reach the daemon's event monitor and become backup events.

#include "macsim/power_events.h"
#include "macsim/sim_events.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/build_paths.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kEventSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kEventWorkingSpace[] = "/Library/Norvane/Halcyra/data";
// The daemon's waits (its 3 s accept wait between two event checks) are
// shortened by this; none of the checks below is a speed check.
const char kEventTimeScale[] = "10";
// Generous: a loaded machine may take a while; nothing here is a speed check.
constexpr auto kEventPatience = 60s;

class SystemEventTest : public vanetest::MacSimTest {
protected:
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        MacSimTest::TearDown();
    }

    std::string host(const std::string &path) const { return root() + path; }
    std::string systemDb() const { return host(kEventWorkingSpace) + "/system-db.sqlite"; }
    std::string daemonLog() const {
        return vanetest::readFile(host(kEventWorkingSpace) + "/log/log.txt");
    }

    void launch() {
        const std::string program = vanetest::buildDir() + "/norvane-backupd";
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            ::setenv("HALCYRA_TIME_SCALE", kEventTimeScale, 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(vanetest::waitUntil([this] { return fs::is_socket(host(kEventSocket)); },
                                        kEventPatience))
            << "no socket appeared";
    }

    // The daemon's exit status; -1000 when it does not end.
    int waitForExit() {
        int status = 0;
        if (!vanetest::waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                 kEventPatience)) {
            return -1000;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    // A daemon that holds the given tasks, serving and listening to the Mac.
    // A first run creates its databases; the tasks are stored between runs,
    // as a link to a server would have left them.
    void startDaemon(const std::vector<TaskInfo> &tasks) {
        fs::create_directories(host("/tmp"));
        launch();
        ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
        ASSERT_EQ(waitForExit(), 0);
        // The first run's subscription must be gone before the second run's
        // is counted: an event sent to the stale one would be lost.
        ASSERT_TRUE(vanetest::waitUntil(
            [] {
                int listeners = -1;
                std::string error;
                return macsim::simEventListeners(listeners, error) && listeners == 0;
            },
            kEventPatience));
        ASSERT_EQ(SystemDB::initialize(systemDb()), 0);
        ASSERT_EQ(SystemDB::updateAllTasks(tasks), 0);
        SystemDB::destroy();
        // The lines the checks read are written at the information level.
        ASSERT_TRUE(vanetest::writeFile(host(kEventWorkingSpace) + "/service.debug",
                                        "default_component=6\nmac_service=6\n"));
        launch();
        ASSERT_TRUE(vanetest::waitUntil(
            [] {
                int listeners = 0;
                std::string error;
                return macsim::simEventListeners(listeners, error) && listeners == 1;
            },
            kEventPatience))
            << "the daemon does not listen to the Mac\n"
            << daemonLog();
        // The link to the Mac opens with the monitor's first registration;
        // an event posted before the monitor registered for it is lost, as
        // on a Mac. The monitor says when it has registered for them all.
        ASSERT_TRUE(vanetest::waitUntil(
            [&] { return daemonLog().find("monitor runloop start") != std::string::npos; },
            kEventPatience))
            << "the daemon's monitor never started\n"
            << daemonLog();
    }

    void inject(const std::string &event) {
        std::string error;
        ASSERT_TRUE(macsim::injectSimEvent(event, error)) << error;
    }

    // The stored backup events: task id, event type, trigger type and event.
    dbtest::Rows storedEvents() {
        return dbtest::query(systemDb(), "SELECT task_id, event_type, trigger_type, trigger_event "
                                         "FROM backup_restore_event_table ORDER BY id;");
    }

    pid_t m_pid = -1;
};

TaskInfo screenLockTask() {
    TaskInfo task;
    task.id = 42;
    task.task_uuid = "5d8f-screen-lock";
    task.name = "On screen lock";
    task.sched_content = R"({"schedule_setting_type": 2, "screen_lock": true,)"
                         R"( "enable_backup_window": false})";
    return task;
}

TEST_F(SystemEventTest, ScreenLockQueuesOneBackupEventInTheSystemDatabase) {
    TaskInfo other = screenLockTask();
    other.id = 43;
    other.task_uuid = "5d8f-log-off";
    other.sched_content = R"({"schedule_setting_type": 2, "log_off": true})";
    startDaemon({screenLockTask(), other});

    inject("screenLock");
    const dbtest::Rows expected = {{"42", "1", "3", "1"}};
    EXPECT_TRUE(vanetest::waitUntil([&] { return storedEvents() == expected; }, kEventPatience))
        << daemonLog();
    EXPECT_NE(daemonLog().find("Task On screen lock '42' system event: 1 triggered"),
              std::string::npos);

    // A second lock while the backup waits queues nothing more.
    inject("screenLock");
    EXPECT_TRUE(vanetest::waitUntil(
        [&] { return daemonLog().find("hasBackupEvent in EventList") != std::string::npos; },
        kEventPatience));
    EXPECT_EQ(storedEvents(), expected);
}

TEST_F(SystemEventTest, PowerOffEndsTheDaemonAndSleepIsAllowed) {
    startDaemon({screenLockTask()});
    std::string error;
    ASSERT_TRUE(macsim::setSimPowerSource(kIOPMBatteryPowerKey, error)) << error;
    inject("sleep");
    EXPECT_TRUE(vanetest::waitUntil(
        [&] { return daemonLog().find("kIOMessageSystemWillSleep") != std::string::npos; },
        kEventPatience));
    // A lock while asleep is no trigger, and waking drops it.
    inject("screenLock");
    inject("wake");
    EXPECT_TRUE(vanetest::waitUntil(
        [&] { return daemonLog().find("kIOMessageSystemHasPoweredOn") != std::string::npos; },
        kEventPatience));

    inject("powerOff");
    EXPECT_EQ(waitForExit(), 0) << daemonLog();
    const std::string log = daemonLog();
    EXPECT_NE(log.find("lwNotify.pointofnoreturn"), std::string::npos) << log;
    EXPECT_NE(log.find("checkShutdownOrRestartEvent"), std::string::npos);
    EXPECT_NE(log.find("monitor runloop stop"), std::string::npos);
    EXPECT_TRUE(storedEvents().empty());
    EXPECT_FALSE(fs::exists(host(kEventSocket)));
}

} // namespace
