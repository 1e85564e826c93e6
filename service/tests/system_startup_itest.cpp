// The fresh-boot check of the start-up against the boot time of a simulated Mac.
#include "service/system_startup.h"

#include "log/log-db.h"
#include "macsim/sysctl.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Fixture that gives each test fresh system and log databases under the sandbox root. It also
// empties the shared singletons in both SetUp and TearDown, so queued events and task infos from
// one test never reach the next.
class SystemStartupTest : public vanetest::MacSimTest {
protected:
    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(root() + "/system-db.sqlite"), 0);
        ASSERT_EQ(LogDB::initialize(root() + "/log-db.sqlite"), 0);
        // The offset is set to "0" here and reset to "" in TearDown, so the singleton starts and
        // ends each test in a known state.
        BackupDataManager::getInstance()->setServerTimeOffset("0");
        BackupRestoreEventList::getInstance()->clearAllEvents();
    }
    void TearDown() override {
        BackupRestoreEventList::getInstance()->clearAllEvents();
        BackupDataManager::getInstance()->clearAllTaskInfos();
        BackupDataManager::getInstance()->setServerTimeOffset("");
        BackupDataManager::getInstance()->setNextBackupTime(0);
        // The databases are destroyed in the reverse of the order SetUp opened them, and before
        // the base TearDown runs.
        LogDB::destroy();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    // Reads the simulated machine's boot time through sysctl "kern.boottime" and keeps only whole
    // seconds, cut to 32 bits. If sysctl fails, the EXPECT records the failure and the zeroed
    // seconds are returned, so the ASSERT_GT in the test stops there.
    static uint32_t bootTime() {
        struct timeval boot {};
        size_t length = sizeof boot;
        EXPECT_EQ(sysctlbyname("kern.boottime", &boot, &length, nullptr, 0), 0);
        return static_cast<uint32_t>(boot.tv_sec);
    }
};

TEST_F(SystemStartupTest, OnlyABootSinceTheLastStartTriggersTheStartUpBackups) {
    vanetest::LogCapture log;
    const uint32_t boot = bootTime();
    // The boot time must exceed 100 so that boot - 100 in the "booted since" case cannot wrap
    // around the unsigned value.
    ASSERT_GT(boot, 100u);
    TaskInfo task;
    task.id = 4;
    task.name = "task 4";
    task.task_uuid = "uuid-4";
    // A schedule with "startup": true and no backup window, so a detected boot should queue this
    // task.
    task.sched_content = R"({"schedule_setting_type": 2, "startup": true,)"
                         R"( "enable_backup_window": false})";
    BackupDataManager::getInstance()->updateAllTaskInfos({task});

    struct Case {
        const char *name;
        std::string stored; // "last_boot_time" before the check
        std::string logged;
        bool triggered;
    };
    // With a boot time of 5000: "" is a first start, "5000" is the same boot and queues nothing,
    // and "4900" is an older boot that queues "4/3" (task 4, AGENT_TRIGGER_STARTUP). "5100" is
    // later than the boot and is only logged as strange.
    const Case cases[] = {
        {"first start", "", "checkSystemStartup()", false},
        {"restart without a reboot", std::to_string(boot), "not system startup", false},
        {"booted since", std::to_string(boot - 100), "system startup send event!", true},
        {"clock went back", std::to_string(boot + 100),
         "strange case last_boot_time: " + std::to_string(boot + 100) +
             " > boot_time: " + std::to_string(boot),
         false},
    };
    // All cases share one fixture and one log capture, so the log text grows from case to case.
    // Each expected message is searched for in everything logged so far.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SystemDB::setConfig("last_boot_time", c.stored), 0);
        checkSystemStartup();
        std::string stored;
        ASSERT_EQ(SystemDB::getConfig("last_boot_time", stored), 0);
        // Whatever was stored before, the check leaves the current boot time in the config.
        EXPECT_EQ(stored, std::to_string(boot));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        std::vector<std::string> queued;
        for (const BackupRestoreEvent &e :
             BackupRestoreEventList::getInstance()->getWaitingEvents()) {
            queued.push_back(std::to_string(e.task_id) + "/" + std::to_string(e.trigger_event));
        }
        EXPECT_EQ(queued,
                  c.triggered ? std::vector<std::string>{"4/3"} : std::vector<std::string>{});
        // Without this, the event queued by "booted since" would still be waiting when "clock went
        // back" checks for an empty queue.
        BackupRestoreEventList::getInstance()->clearAllEvents();
    }
}

} // namespace
