// The connection monitor's restarts (logout, new link, stop) and the small
// helpers of the connection unit: disconnect time-out and error codes.
#include "connection/connection_monitor.h"
#include "connection/test_connection.h"

#include "lib/connection/connection_manager.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"
#include "threads/async_event_list.h"
#include "threads/async_handler_table.h"
#include "threads/thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Shorthand for the process-wide state that the monitor and the workers share.
BackupDataManager *monitorState() {
    return BackupDataManager::getInstance();
}

// Reads only the service status kind; a logout sets both kinds.
ServiceStatus serviceStatus() {
    ServiceStatus status = 0;
    PObject content;
    monitorState()->getServiceData(BackupDataManager::TYPE_SERVICE, status, content);
    return status;
}

ConnectionInfo link(const std::string &ip, const std::string &qvId) {
    ConnectionInfo info;
    info.server_name = ip + ":5510";
    info.server_ip = ip;
    info.server_port = 5510;
    info.username = "alice";
    info.qv_id = qvId;
    info.token = "token-of-" + qvId;
    return info;
}

// Counts the commands of one type that workers ran.
class CountingHandler : public AsyncHandler {
public:
    // Holds a reference, so the counter must outlive every handler the table builds.
    explicit CountingHandler(std::atomic<int> &count) : m_count(count) {}
    int handle(const AsyncEvent &) override {
        ++m_count;
        return 0;
    }

private:
    std::atomic<int> &m_count;
};

// Each test runs with a fresh temporary root and system database, a running monitor and workers,
// one link to "server-a", one task and one queued backup of that task.
class ConnectionMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data folder under the temporary root, which holds the script folder a logout
        // removes.
        fs::create_directories(m_root.path() + "/Library/Norvane/Halcyra/data");
        ASSERT_EQ(SystemDB::initialize(m_root.file("system-db.sqlite")), 0);
        // Lowers any flag a previous test left in the process-wide state.
        monitorState()->setServiceAbort(false, ABORT_REASON_NONE);
        monitorState()->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_IDLE,
                                       PObject());
        ConnectionManager::getInstance().setConnectionInfo(m_current, ProxyInfo());
        // The link goes to both the manager and the database, so the tests can see apply replace
        // or remove each of them.
        ASSERT_EQ(SystemDB::addConnection(m_current, ProxyInfo()), 0);
        monitorState()->setToken(m_current.token);
        std::vector<TaskInfo> tasks(1);
        tasks[0].id = 7;
        // Task 7 is the one the parked backup below belongs to; a logout must drop it.
        monitorState()->updateAllTaskInfos(tasks);
        BackupRestoreEvent event;
        event.task_id = 7;
        event.event_type = EVENT_TYPE_BACKUP;
        // Not due while the test runs: the backup/restore worker would take it
        // out of the waiting list for a moment, or run it.
        event.next_retry_time = BackupRestoreEvent::kParked;
        BackupRestoreEventList::getInstance()->addEvent(event);

        manager->setConnectionMonitor(ConnectionMonitor::getInstance());
        manager->startConnectionMonitor();
        ASSERT_EQ(manager->startAll(), 0);
    }
    void TearDown() override {
        // The service stop flag comes first, so a restart still in progress gives up instead of
        // starting the workers again while they are being stopped.
        monitorState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
        manager->stopAll();
        // run resets its request state on the way out, so the next test's monitor starts with
        // none.
        manager->stopConnectionMonitor();
        manager->setConnectionMonitor(nullptr);
        // The flag is lowered only after everything is down; the process-wide queues, tasks and
        // link are then emptied for the next test.
        monitorState()->setServiceAbort(false, ABORT_REASON_NONE);
        AsyncEventList::getInstance()->clearAllEvents();
        BackupRestoreEventList::getInstance()->clearAllEvents();
        monitorState()->clearAllTaskInfos();
        ConnectionManager::getInstance().clearConnectionInfo();
        SystemDB::destroy();
    }

    // Counts only backups waiting in the list, which is why SetUp parks its backup out of the
    // worker's reach.
    static size_t queuedBackups() {
        return BackupRestoreEventList::getInstance()->getWaitingEvents().size();
    }

    vanetest::TempDir m_root;
    // m_root is declared first, and members are built in declaration order, so its path exists
    // when the variable is set.
    vanetest::ScopedEnv m_env{"HALCYRA_ROOT", m_root.path()};
    ThreadManager *manager = ThreadManager::getInstance();
    ConnectionInfo m_current = link("127.0.0.2", "server-a");
};

TEST_F(ConnectionMonitorTest, ALogoutForgetsTheLinkEverywhereAndAsksForALogin) {
    // A nested folder with a file, to show that the logout removes the whole tree.
    const std::string scripts = m_root.path() + "/Library/Norvane/Halcyra/data/script/u-7";
    fs::create_directories(scripts);
    ASSERT_TRUE(vanetest::writeFile(scripts + "/pre.sh", "echo hi\n"));
    ASSERT_EQ(queuedBackups(), 1u);

    ConnectionMonitor::getInstance()->clearConnection();
    // NOT_LINKED is the last step of a logout in apply, so once it shows, every earlier step is
    // done.
    ASSERT_TRUE(vanetest::waitUntil([] { return serviceStatus() == SERVICE_STATUS_NOT_LINKED; }));

    ConnectionInfo stored;
    ProxyInfo proxy;
    // The test expects -2 from getConnection once the stored connection has been removed.
    EXPECT_EQ(SystemDB::getConnection(stored, proxy), -2);
    EXPECT_FALSE(fs::exists(m_root.path() + "/Library/Norvane/Halcyra/data/script"));
    EXPECT_TRUE(monitorState()->getToken().empty());
    std::map<uint64_t, TaskInfo> tasks;
    monitorState()->getAllTaskInfos(tasks);
    EXPECT_TRUE(tasks.empty());
    ConnectionInfo current;
    ConnectionManager::getInstance().getConnectionInfo(current, proxy);
    EXPECT_TRUE(current.server_ip.empty());
    // A logout never counts as the same server, so the parked backup goes too.
    EXPECT_EQ(queuedBackups(), 0u);
    // The workers are started again after a logout, and the abort flag ends lowered.
    EXPECT_TRUE(vanetest::waitUntil([this] { return manager->isRunning(); }));
    EXPECT_FALSE(monitorState()->isServiceAbort());
}

// The cases run in order against one fixture: the first keeps server-a at a new address, the
// second moves to server-b.
TEST_F(ConnectionMonitorTest, ANewLinkIsAppliedAndQueuedBackupsStayOnlyForTheSameServer) {
    struct Case {
        const char *name;
        std::string qvId;
        size_t backupsLeft;
    } cases[] = {
        {"same server, new address", "server-a", 1},
        {"another server", "server-b", 0},
    };
    std::atomic<int> routines{0};
    std::atomic<int> taskUpdates{0};
    AsyncHandlerTable::ScopedOverride routine(
        "routine", [&] { return std::make_unique<CountingHandler>(routines); });
    AsyncHandlerTable::ScopedOverride updateTask(
        "update_task", [&] { return std::make_unique<CountingHandler>(taskUpdates); });
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ip = "127.0.0." + std::to_string(10 + round++);
        const int routinesBefore = routines;
        const int updatesBefore = taskUpdates;
        ConnectionInfo next = link(ip, c.qvId);
        ProxyInfo proxy;
        const size_t before = queuedBackups();
        ConnectionMonitor::getInstance()->setNewConnection(next, proxy);
        // The manager's address changes before the workers start again, so a second wait follows
        // for the commands they run.
        ASSERT_TRUE(vanetest::waitUntil([&] {
            ConnectionInfo current;
            ProxyInfo currentProxy;
            ConnectionManager::getInstance().getConnectionInfo(current, currentProxy);
            return current.server_ip == ip;
        }));
        // The session starts again on the new link: its loops and the
        // initial synchronisation are run by the new workers.
        EXPECT_TRUE(vanetest::waitUntil(
            [&] { return routines >= routinesBefore + 2 && taskUpdates == updatesBefore + 1; }));
        ConnectionInfo stored;
        ASSERT_EQ(SystemDB::getConnection(stored, proxy), 0);
        EXPECT_EQ(stored.server_ip, ip);
        EXPECT_EQ(stored.qv_id, c.qvId);
        // With one parked backup, the same server keeps 1 and server-b leaves 0; before == 0
        // covers a list that was already empty.
        EXPECT_EQ(queuedBackups(), before == 0 ? 0 : c.backupsLeft);
        // apply sets no status for a new link, so the fixture's IDLE is expected to remain.
        EXPECT_EQ(serviceStatus(), SERVICE_STATUS_IDLE);
    }
}

TEST_F(ConnectionMonitorTest, ALinkChangeDuringTheServiceStopKeepsTheStopInForce) {
    // The stop comes first, as in TearDown, and the workers are already down when the request
    // arrives.
    monitorState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
    manager->stopAll();
    ConnectionInfo next = link("127.0.0.30", "server-b");
    ProxyInfo proxy;
    // Either run sees the request and apply drops it because raiseServiceAbort refuses, or the
    // monitor stop wins and run discards the pending request on its way out; both leave the link
    // and the backups as they were.
    ConnectionMonitor::getInstance()->setNewConnection(next, proxy);
    // Applying anything would show as a changed link.
    manager->stopConnectionMonitor();
    EXPECT_TRUE(monitorState()->isServiceAbort());
    EXPECT_EQ(monitorState()->getServiceAbortReason(), ABORT_REASON_SERVICE_STOP);
    EXPECT_FALSE(manager->isRunning());
    ConnectionInfo current;
    ConnectionManager::getInstance().getConnectionInfo(current, proxy);
    EXPECT_EQ(current.server_ip, m_current.server_ip);
    // The parked backup survives, since nothing was cleared.
    EXPECT_EQ(queuedBackups(), 1u);
}

// Uses the process-wide state outside the fixture, so it resets the flag at its start and at its
// end.
TEST(ServiceAbortTest, AServiceStopIsNeitherLoweredNorRenamedByALinkChange) {
    BackupDataManager *s = monitorState();
    s->setServiceAbort(false, ABORT_REASON_NONE);
    EXPECT_TRUE(s->raiseServiceAbort(ABORT_REASON_CONN_CHANGE));
    EXPECT_TRUE(s->clearServiceAbort(ABORT_REASON_CONN_CHANGE));
    EXPECT_FALSE(s->isServiceAbort());

    EXPECT_TRUE(s->raiseServiceAbort(ABORT_REASON_CONN_CHANGE));
    // A service stop over a raised link-change flag takes over the reason; after that both
    // link-change calls refuse and the reason stays the stop.
    s->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
    EXPECT_FALSE(s->clearServiceAbort(ABORT_REASON_CONN_CHANGE));
    EXPECT_FALSE(s->raiseServiceAbort(ABORT_REASON_CONN_CHANGE));
    EXPECT_TRUE(s->isServiceAbort());
    EXPECT_EQ(s->getServiceAbortReason(), ABORT_REASON_SERVICE_STOP);
    s->setServiceAbort(false, ABORT_REASON_NONE);
}

TEST(DisconnectTimeoutTest, MinutesFromTheSettingsFileElseHalfAnHour) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    // The settings file sits in the bin folder of the application bundle under the temporary root.
    const std::string folder =
        root.path() + "/Applications/Norvane Halcyra Agent.app/Contents/Resources/bin";
    // Checked before the folder exists.
    EXPECT_EQ(GetDisconnectTimeout(), 1800) << "no file";
    fs::create_directories(folder);
    const struct {
        const char *text;
        int seconds;
    } cases[] = {
        {"EventTimeout=5\n", 300},
        {"EventTimeout=1\n", 60},
        {"EventTimeout=0\n", 1800},
        {"EventTimeout=-3\n", 1800},
        {"EventTimeout=soon\n", 1800},
        {"EventTimeout=5min\n", 1800},
        {"EventTimeout=99999999999\n", 1800},
        {"Other=5\n", 1800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Each case rewrites the file, so an earlier value never lingers.
        ASSERT_TRUE(vanetest::writeFile(folder + "/agent.config", c.text));
        EXPECT_EQ(GetDisconnectTimeout(), c.seconds);
    }
}

TEST(ProtocolErrorTest, CertificateFailuresKeepTheirOwnCodes) {
    // The expected values are the header's codes in decimal: 53252 is 0xD004, 53253 is 0xD005,
    // 53254 is 0xD006 and 53248 is 0xD000.
    EXPECT_EQ(MapToProtocolError(-24), 53252);
    EXPECT_EQ(MapToProtocolError(-25), 53253);
    EXPECT_EQ(MapToProtocolError(-50), 53254);
    // 0 and the neighbouring negative statuses all fall to the default code.
    for (int other : {-3, -2, -1, 0, -51}) {
        EXPECT_EQ(MapToProtocolError(other), 53248) << other;
    }
}

} // namespace
