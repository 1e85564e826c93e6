/*
 * Tests the singleton MacEventMonitor. Notifications posted with notify_post and power messages
 * posted through macsim reach its run loop, and results are read through its check methods and
 * proceedBackup. SetUp opens a fresh SystemDB, empties AsyncEventList, sets AC power and starts
 * the monitor; TearDown undoes each step and requires that no power registration is left. Delivery
 * is asynchronous, so settle and settlePower post a marker and wait until its effect is visible. A
 * fake clock lets the fifteen-second log-off delay be stepped exactly.
 */
#include "service/mac_event_monitor.h"

#include "macsim/clock.h"
#include "macsim/notify.h"
#include "macsim/power_events.h"
#include "macsim/sim_link.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// These are the loginwindow and session notification names that the tests post.
const char kLogoutNoReturn[] = "com.apple.system.loginwindow.logoutNoReturn";
const char kScreenIsLocked[] = "com.apple.sessionagent.screenIsLocked";
const char kShutdownInitiated[] = "com.apple.system.loginwindow.shutdownInitiated";
const char kRestartInitiated[] = "com.apple.system.loginwindow.restartinitiated";
const char kLogoutCancelled[] = "com.apple.system.loginwindow.logoutcancelled";

// A running monitor fed by this process's own notification centre and power
// messages, under a fake clock.
class MacEventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        AsyncEventList::getInstance()->clearAllEvents();
        // The power source is set before initialize; by the table further down, AC lets backups
        // proceed even while asleep.
        macsim::setLocalPowerSource(kIOPMACPowerKey);
        monitor()->initialize();
        ASSERT_TRUE(monitor()->isRunning());
    }
    void TearDown() override {
        monitor()->deinitialize();
        EXPECT_FALSE(monitor()->isRunning());
        // A count of zero shows that deinitialize released every power registration.
        EXPECT_EQ(macsim::powerRegistrations(), 0);
        macsim::clearLocalPowerSource();
        // Emptying the shared event list and closing the database keep one test's state out of the
        // next.
        AsyncEventList::getInstance()->clearAllEvents();
        SystemDB::destroy();
    }
    static MacEventMonitor *monitor() { return MacEventMonitor::getInstance(); }

    // Notifications reach the monitor in order: once a screen lock posted
    // after them is seen, everything before it was handled.
    void settle() {
        // A screen lock is left posted and seen; callers check it only after a later sleep or
        // wake.
        notify_post(kScreenIsLocked);
        ASSERT_TRUE(vanetest::waitUntil([] { return monitor()->checkScreenLockEvent(); }, 10s));
    }
    // The same for power messages, through the sleep flag a test may set.
    void settlePower(bool asleep) {
        // On battery, proceedBackup is false while asleep and true while awake, so it shows the
        // sleep flag: asleep=true waits for false. AC is set again afterwards.
        macsim::setLocalPowerSource(kIOPMBatteryPowerKey);
        ASSERT_TRUE(
            vanetest::waitUntil([asleep] { return monitor()->proceedBackup() == !asleep; }, 10s));
        macsim::setLocalPowerSource(kIOPMACPowerKey);
    }

    vanetest::LogCapture m_log;
    vanetest::TempDir m_dir;
    macsim::ScopedFakeClock m_clock;
};

TEST_F(MacEventMonitorTest, LogOffIsReportedOnceAfterFifteenSeconds) {
    notify_post(kLogoutNoReturn);
    settle();
    EXPECT_FALSE(monitor()->checkLogoutEvent());
    // The first log-off is at 0s and the repeat at 10s; the check stays false at exactly 15s,
    // turns true at 16s, and is then reported only once.
    m_clock->advance(10s);
    notify_post(kLogoutNoReturn); // a second one keeps the first time
    settle();
    m_clock->advance(5s);
    EXPECT_FALSE(monitor()->checkLogoutEvent()) << "exactly 15 seconds";
    m_clock->advance(1s);
    EXPECT_TRUE(monitor()->checkLogoutEvent());
    EXPECT_FALSE(monitor()->checkLogoutEvent());
    EXPECT_FALSE(monitor()->checkShutdownOrRestartEvent()) << "a plain log-off";
}

TEST_F(MacEventMonitorTest, ScreenLockWaitsOutSleepAndWakingDropsIt) {
    notify_post(kScreenIsLocked);
    macsim::postPowerMessage(kIOMessageCanSystemSleep);
    macsim::postPowerMessage(kIOMessageSystemWillSleep);
    settlePower(true);
    // The lock was posted before sleep but is not reported while the Mac sleeps.
    EXPECT_FALSE(monitor()->checkScreenLockEvent()) << "not while asleep";

    // Waking asks for the missed-schedule check at once.
    ASSERT_EQ(SystemDB::setConfig("server_next_backup_time", "1704706200"), 0);
    macsim::postPowerMessage(kIOMessageSystemWillPowerOn);
    macsim::postPowerMessage(kIOMessageSystemHasPoweredOn);
    settlePower(false);
    EXPECT_FALSE(monitor()->checkScreenLockEvent()) << "dropped on wake";
    EXPECT_TRUE(AsyncEventList::getInstance()->hasEventType("check_miss_schedule"));

    // Both sleep messages were allowed, nothing else needed an answer.
    const std::vector<uint32_t> allowed = macsim::allowedPowerChanges();
    // The two sleep messages must be the last allowed power changes, in the order they were
    // posted.
    ASSERT_GE(allowed.size(), 2u);
    EXPECT_EQ(allowed[allowed.size() - 2], kIOMessageCanSystemSleep);
    EXPECT_EQ(allowed.back(), kIOMessageSystemWillSleep);
    const std::string log = m_log.text();
    // The monitor's info prefix and its power-message line are matched as separate pieces around
    // the text between them.
    for (const char *line : {"[INFO] event-monitor (", "): kIOMessageSystemWillSleep\n",
                             "kIOMessageSystemHasPoweredOn", "monitor runloop start"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(MacEventMonitorTest, RestartEndsTheDaemonBeforeTheLogOffTrigger) {
    notify_post(kRestartInitiated);
    notify_post(kLogoutNoReturn);
    settle();
    // The restart is reported once; the log-off is not, because the clock never moved past 15
    // seconds.
    EXPECT_TRUE(monitor()->checkShutdownOrRestartEvent());
    EXPECT_FALSE(monitor()->checkShutdownOrRestartEvent());
    EXPECT_FALSE(monitor()->checkLogoutEvent()) << "within 15 seconds";
    EXPECT_NE(m_log.text().find("lwNotify.pointofnoreturn"), std::string::npos);
}

TEST_F(MacEventMonitorTest, CancelledShutdownKeepsTheDaemonRunning) {
    notify_post(kShutdownInitiated);
    // The cancel arrives between the shutdown and the log-off, so the later log-off ends nothing
    // and no point-of-no-return line is written.
    notify_post(kLogoutCancelled);
    settle();
    notify_post(kLogoutNoReturn);
    settle();
    EXPECT_FALSE(monitor()->checkShutdownOrRestartEvent());
    const std::string log = m_log.text();
    EXPECT_NE(log.find("lwNotify.shutdown"), std::string::npos);
    EXPECT_NE(log.find("lwNotify.cancel"), std::string::npos);
    EXPECT_EQ(log.find("lwNotify.pointofnoreturn"), std::string::npos);

    // A shutdown that goes on.
    notify_post(kShutdownInitiated);
    notify_post(kLogoutNoReturn);
    settle();
    EXPECT_TRUE(monitor()->checkShutdownOrRestartEvent());
}

TEST_F(MacEventMonitorTest, BackupsWaitOnlyOnBatteryWhileTheMacSleeps) {
    struct Case {
        const char *source; // nullptr: no power source known
        bool asleep;
        bool proceed;
    };
    // Only battery power or an unknown source, each while asleep, hold back a backup.
    const Case cases[] = {
        {kIOPMBatteryPowerKey, true, false},
        {kIOPMBatteryPowerKey, false, true},
        {kIOPMACPowerKey, true, true},
        {kIOPMACPowerKey, false, true},
        {kIOPMUPSPowerKey, true, true},
        {nullptr, true, false},
        {nullptr, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source != nullptr ? c.source : "none") +
                     (c.asleep ? " asleep" : " awake"));
        macsim::postPowerMessage(c.asleep ? kIOMessageSystemWillSleep
                                          : kIOMessageSystemHasPoweredOn);
        // settlePower itself changes the source, so the case's source is set only after it.
        settlePower(c.asleep);
        if (c.source != nullptr) {
            macsim::setLocalPowerSource(c.source);
        } else {
            // An empty source stands for no power source, which leads to the error line checked at
            // the end.
            macsim::setLocalPowerSource("");
        }
        EXPECT_EQ(monitor()->proceedBackup(), c.proceed);
    }
    EXPECT_NE(m_log.text().find("[ERROR] event-monitor ("), std::string::npos);
    EXPECT_NE(m_log.text().find("No power source info available"), std::string::npos);
}

TEST_F(MacEventMonitorTest, AMonitorThatCannotStartReportsNothing) {
    // SetUp started the monitor, so it is stopped before each failure is injected into a fresh
    // start.
    monitor()->deinitialize();
    struct Case {
        const char *name;
        void (*inject)();
        const char *log;
    };
    const Case cases[] = {
        {"power", [] { macsim::failPowerRegistrations(1); }, "IORegisterForSystemPower failed"},
        {"port", [] { macsim::failMachPortCreates(1); }, "create mach port fail"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each failure is injected for one call only, which is why the final initialize succeeds.
        c.inject();
        monitor()->initialize();
        EXPECT_TRUE(monitor()->hasFailed());
        EXPECT_FALSE(monitor()->isRunning());
        notify_post(kScreenIsLocked);
        notify_post(kRestartInitiated);
        notify_post(kLogoutNoReturn);
        macsim::setLocalPowerSource(kIOPMBatteryPowerKey);
        macsim::postPowerMessage(kIOMessageSystemWillSleep);
        EXPECT_FALSE(monitor()->checkScreenLockEvent());
        EXPECT_FALSE(monitor()->checkShutdownOrRestartEvent());
        // With no run loop, the sleep message is never seen, so battery power alone leaves backups
        // allowed.
        EXPECT_TRUE(monitor()->proceedBackup()) << "from the power source alone";
        EXPECT_NE(m_log.text().find(c.log), std::string::npos);
        macsim::setLocalPowerSource(kIOPMACPowerKey);
        monitor()->deinitialize();
    }
    // And it starts again.
    monitor()->initialize();
    EXPECT_TRUE(monitor()->isRunning());
}

// The backup's question about the power source goes to the Mac, which may be
// slow to answer; meanwhile the local socket's loop checks the monitor's
// events for every request it serves.
TEST_F(MacEventMonitorTest, EventChecksDoNotWaitForTheMacsAnswerAboutThePowerSource) {
    vanetest::TempDir root;
    vanetest::ScopedEnv rootEnv("HALCYRA_ROOT", root.path());
    // The simulated Mac's socket lives in this folder under the new root.
    ASSERT_EQ(::mkdir(macsim::simFolder().c_str(), 0700), 0);
    // A Mac that takes the question and does not answer until it goes away.
    struct SilentMac {
        // The socket listens but never accepts, so a question sent to it waits until the socket
        // closes.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~SilentMac() { leave(); }
        void leave() {
            if (fd >= 0) {
                ::close(fd);
                fd = -1;
            }
        }
    } mac;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = macsim::simSocketPath();
    // Strictly less leaves room for the terminating NUL, which the zeroed address already
    // supplies.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(mac.fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(mac.fd, 4), 0);
    // With no local source, proceedBackup has to ask the simulated Mac.
    macsim::clearLocalPowerSource();

    auto asked = std::async(std::launch::async, [] { return monitor()->proceedBackup(); });
    // Declared after the question, so that the Mac goes away before it is
    // waited for however the test ends.
    struct Leave {
        SilentMac &mac;
        // A std::async future's destructor blocks until its task ends; closing the socket first
        // keeps a failed ASSERT from hanging the test.
        ~Leave() { mac.leave(); }
    } leave{mac};
    ASSERT_TRUE(vanetest::waitUntil([&] {
        // A listening socket reports POLLIN once a connection is waiting, which shows that the
        // question has arrived.
        pollfd waiting{mac.fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }));
    auto checked =
        std::async(std::launch::async, [] { return monitor()->checkShutdownOrRestartEvent(); });
    // The event check must finish within 5s while the power question is still open.
    const bool answered = vanetest::waitUntil(
        [&] { return checked.wait_for(0s) == std::future_status::ready; }, 5s);
    // Closing before the EXPECTs lets the asked thread end whatever the checks find.
    mac.leave();
    EXPECT_TRUE(answered) << "the check waited for the Mac's answer";
    EXPECT_FALSE(checked.get());
    EXPECT_TRUE(asked.get()) << "no answer: awake, the backup may run";
}

} // namespace
