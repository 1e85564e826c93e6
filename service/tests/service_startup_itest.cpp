// The real norvane-backupd on a simulated Mac: the order of its start-up and
// shutdown, start-ups that must fail, and a linked daemon killed hard and
// started again.
#include "lib/protocol/pobject.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/daemon_process.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kStartupSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kStartupWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kStartupPassword[] = "Start-pw-3307";
constexpr unsigned long long kNotLinked = 4097;
constexpr unsigned long long kIdle = 8192;

// Where each of the lines is first found, in the given order after the
// previous one; npos for the first that is missing.
size_t findInOrder(const std::string &text, const std::vector<std::string> &lines,
                   std::string &missing) {
    size_t at = 0;
    for (const std::string &line : lines) {
        const size_t found = text.find(line, at);
        if (found == std::string::npos) {
            missing = line;
            return std::string::npos;
        }
        at = found + line.size();
    }
    return at;
}

class ServiceStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_sandbox.start("apple-silicon", error)) << error;
        // The Mac trusts the server's authority; the daemon exports it at start.
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(m_certs.caFile, host("/Library/Keychains/System.keychain"));
        fs::create_directories(host(kStartupWorkingSpace));
        vanetest::writeFile(host(kStartupWorkingSpace) + "/service.debug",
                            "default_component=7\nevent_list=6\n");
    }
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::string error;
        m_sandbox.stop(error);
        vanetest::expectNoBuildPathsInLogs(m_dir.path());
    }

    std::string host(const std::string &path) const { return m_dir.path() + path; }
    // The daemon's log with the pieces a rotation moved aside, oldest first.
    std::string daemonLog() const {
        const std::string path = host(kStartupWorkingSpace) + "/log/log.txt";
        std::string text;
        for (int n = 9; n >= 0; --n) {
            const std::string piece = path + "_" + std::to_string(n);
            if (fs::exists(piece)) {
                text += vanetest::readFile(piece);
            }
        }
        return text + vanetest::readFile(path);
    }
    // Waits until the lines are in `read()`'s text in this order; the text
    // with the first missing line when they never are.
    static std::string awaitInOrder(const std::function<std::string()> &read,
                                    const std::vector<std::string> &lines) {
        std::string missing;
        std::string text;
        if (vanetest::waitUntil([&] {
                text = read();
                return findInOrder(text, lines, missing) != std::string::npos;
            })) {
            return std::string();
        }
        return missing + "\n" + text;
    }
    std::string systemLog() const { return vanetest::readFile(host("/var/log/system.log")); }

    void start() {
        const std::string program = vanetest::buildDir() + "/norvane-backupd";
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    // Starts the daemon and waits until it answers.
    void startServing() {
        fs::remove(host(kStartupSocket));
        start();
        ASSERT_TRUE(vanetest::waitUntil([&] {
            int status = 0;
            return vanetest::socketListening(host(kStartupSocket)) ||
                   ::waitpid(m_pid, &status, WNOHANG) != 0;
        }));
        ASSERT_TRUE(vanetest::socketListening(host(kStartupSocket)))
            << "the daemon ended at start-up";
        ASSERT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));
    }
    // The exit status once the daemon ended; -1000 when it did not.
    int waitForExit() {
        int status = 0;
        const bool ended =
            vanetest::waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30s);
        if (!ended) {
            return -1000;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    int stop() {
        ::kill(m_pid, SIGTERM);
        return waitForExit();
    }
    void killHard() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    PObject ask(const std::string &json) { return vanetest::askDaemon(json); }
    unsigned long long status() { return ask(R"({"action": "get_status"})")["status"].asInteger(); }

    size_t tokenLogins() const {
        size_t count = 0;
        for (const auto &received : m_server.journal()) {
            const PObject &request = received.request;
            if (request["action"].asString() == "auth" && !request.hasMember("password") &&
                !request["token"].asString().empty()) {
                ++count;
            }
        }
        return count;
    }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_dir.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "10"};
    vanetest::MacSandbox m_sandbox{m_dir.path()};
    vanetest::TempDir m_certDir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_certDir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    pid_t m_pid = -1;
};

TEST_F(ServiceStartupTest, ThePartsComeUpInOrderAndGoDownInOrder) {
    ASSERT_FALSE(fs::exists(host("/tmp")));
    // No kernel extension installed, and none in the application to copy.
    fs::remove_all(host("/Library/Norvane/Halcyra/HalcyraKextV2.kext"));
    startServing();
    EXPECT_EQ(fs::status(host("/tmp")).permissions() & fs::perms::all,
              fs::perms(01777) & fs::perms::all)
        << "the socket's folder is made as the Mac has it";
    EXPECT_EQ(status(), kNotLinked) << "no link stored";
    EXPECT_NE(
        vanetest::readFile(host(kStartupWorkingSpace) + "/certs.pem").find("BEGIN CERTIFICATE"),
        std::string::npos)
        << "the trusted certificates were exported";
    ASSERT_EQ(stop(), 0);

    EXPECT_EQ(
        awaitInOrder([&] { return daemonLog(); },
                     {"initialize log at '", "service version: 2.6.2-3081", "try load kext v2!",
                      "copyFile failed", "server time offset is not yet ready",
                      "checkMissSchedule: server_next_backup_time_str is empty. skip",
                      "checkSystemStartup()", "ConnectionMonitor: start to run",
                      // the stop: the workers, then the monitor
                      "AsyncWorker (0): stop", "ConnectionMonitor stop"}),
        "");
    // Each worker says it runs from its own thread, so its line may come
    // before or after the monitor's: only that it came before the stop.
    EXPECT_EQ(awaitInOrder([&] { return daemonLog(); },
                           {"checkSystemStartup()", "AsyncWorker (9): start to run",
                            "AsyncWorker (0): stop"}),
              "");
    EXPECT_EQ(daemonLog().find("not system startup"), std::string::npos)
        << "the first start only notes the boot time";

    // Started again without a reboot: nothing to trigger.
    startServing();
    ASSERT_EQ(stop(), 0);
    EXPECT_EQ(awaitInOrder([&] { return daemonLog(); }, {"not system startup"}), "");
    EXPECT_EQ(awaitInOrder([&] { return systemLog(); },
                           {"NVQ backup service starts", "NVQ backup service stops",
                            "NVQ backup service starts", "NVQ backup service stops"}),
              "");
}

TEST_F(ServiceStartupTest, StartUpsThatCannotGoOnEndTheDaemonWithTheirReason) {
    struct Case {
        const char *name;
        std::function<void()> spoil;
        const char *daemonLogLine; // "" when the daemon's log is not reached
        std::string systemLogLine;
    };
    const Case cases[] = {
        {"the Mac cannot tell what it is",
         [&] {
             std::string error;
             m_sandbox.stop(error);
         },
         "initialize DeviceInfo failed", "Failed to initialize backup service"},
        {"the socket's folder is taken by a file",
         [&] { vanetest::writeFile(host("/tmp"), "not a folder"); }, "",
         "failed to create folder '" + host("/tmp") + "' (17)"},
        {"the log folder is taken by a file",
         [&] {
             // A first start: no database for the upgrade to look at.
             fs::remove(host(kStartupWorkingSpace) + "/system-db.sqlite");
             vanetest::writeFile(host(kStartupWorkingSpace) + "/log", "not a folder");
         },
         "", "failed to create folder '" + host(kStartupWorkingSpace) + "/log' (17)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        m_sandbox.stop(error);
        ASSERT_TRUE(m_sandbox.start("", error)) << error;
        fs::remove_all(host("/tmp"));
        fs::remove_all(host(kStartupWorkingSpace) + "/log");
        fs::remove(host("/var/log/system.log"));
        c.spoil();
        start();
        EXPECT_EQ(waitForExit(), 255);
        EXPECT_NE(systemLog().find(c.systemLogLine), std::string::npos) << systemLog();
        if (*c.daemonLogLine != '\0') {
            EXPECT_NE(daemonLog().find(c.daemonLogLine), std::string::npos) << daemonLog();
        }
        fs::remove_all(host("/tmp"));
        fs::remove_all(host(kStartupWorkingSpace) + "/log");
    }
}

TEST_F(ServiceStartupTest, ALinkedDaemonKilledHardStartsAgainLinkedWithItsQueuedEvents) {
    m_server.addAccount({"alice", kStartupPassword, "", false});
    // The tasks the server gave this Mac on an earlier run.
    startServing();
    ASSERT_EQ(stop(), 0);
    ASSERT_EQ(SystemDB::initialize(host(kStartupWorkingSpace) + "/system-db.sqlite"), 0);
    TaskInfo task;
    task.id = 21;
    task.task_uuid = "uuid-21";
    task.name = "task 21";
    ASSERT_EQ(SystemDB::updateAllTasks({task}), 0);
    SystemDB::destroy();
    // The server still lists it: the task update after the link keeps it.
    m_server.setTasks({task.toPObject()});

    startServing();
    const std::string login =
        R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
        R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
        std::to_string(m_server.port()) + R"(", "port": )" + std::to_string(m_server.port()) +
        R"(, "username": "alice", "password": ")" + kStartupPassword +
        R"(", "ssl_allow_untrust": false}})";
    ask(login);
    ASSERT_TRUE(vanetest::waitUntil([&] { return status() == kIdle; }));
    const PObject queued = ask(R"({"action": "generate_event", "event_type": "cache_write", )"
                               R"("task_id": 21, "task_name": "task 21", "task_uuid": "uuid-21"})");
    // Start-up may have queued its own events (the check before a backup).
    const uint64_t queuedId = queued["event_id"].asInteger();
    ASSERT_GT(queuedId, 0u) << queued.toString();
    const size_t loginsBefore = tokenLogins();

    // The worker may reach the event first: a backup into a cache that is
    // not enabled is dropped, and then nothing is left to load again.
    const bool dropped =
        daemonLog().find("Cache is disabled, so drop this event") != std::string::npos;
    killHard();
    startServing();
    if (!dropped) {
        EXPECT_NE(daemonLog().find("BackupRestoreEventList initial add event: '"),
                  std::string::npos)
            << "the queued event was loaded again";
        EXPECT_NE(daemonLog().find(R"("event_type": 4, "id": )" + std::to_string(queuedId) + ","),
                  std::string::npos)
            << daemonLog();
    }
    EXPECT_TRUE(vanetest::waitUntil([&] { return tokenLogins() > loginsBefore; }))
        << "the stored link logs in again with its token";
    // The queued event runs meanwhile (a backup into a cache that is not
    // enabled): the status shows it briefly, then is idle again.
    EXPECT_TRUE(vanetest::waitUntil([&] { return status() == kIdle; }));
    ASSERT_EQ(stop(), 0);
}

// A JSON text nested deeper than any reader should follow, from the server or
// in a stored row, is logged with what it belongs to and read as absent: the
// daemon that receives it keeps answering, and starts again with it stored.
TEST_F(ServiceStartupTest, DeeplyNestedTextsAreLoggedAndIgnoredAtReceiptAndAtTheNextStart) {
    const std::string deep(1500, '[');
    m_server.addAccount({"alice", kStartupPassword, "", false});
    TaskInfo task;
    task.id = 31;
    task.task_uuid = "uuid-31";
    task.name = "task 31";
    task.sched_content = deep;
    m_server.setTasks({task.toPObject()});

    startServing();
    const std::string login =
        R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
        R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
        std::to_string(m_server.port()) + R"(", "port": )" + std::to_string(m_server.port()) +
        R"(, "username": "alice", "password": ")" + kStartupPassword +
        R"(", "ssl_allow_untrust": false}})";
    ask(login);
    const std::string ignored = "Ignored the schedule of task 31: nested deeper than";
    const bool logged =
        vanetest::waitUntil([&] { return daemonLog().find(ignored) != std::string::npos; });
    int ended = 0;
    ASSERT_EQ(::waitpid(m_pid, &ended, WNOHANG), 0) << "the daemon ended: " << ended;
    EXPECT_TRUE(logged) << "the schedule is read on receipt";
    EXPECT_TRUE(vanetest::waitUntil([&] { return status() == kIdle; }));
    ASSERT_EQ(stop(), 0);

    // Every JSON column of the stored task is deep now as well.
    const std::string database = host(kStartupWorkingSpace) + "/system-db.sqlite";
    const dbtest::Rows updated = dbtest::query(
        database, "UPDATE task_table SET custom_volume = '" + deep +
                      "', pre_post_script_setting = '" + deep + "', backup_cache_content = '" +
                      deep +
                      "' WHERE id = 31; SELECT count(*) FROM task_table WHERE id = 31 "
                      "AND schedule_content = '" +
                      deep + "';");
    ASSERT_EQ(updated, (dbtest::Rows{{"1"}}));
    const size_t before = daemonLog().size();
    startServing();
    for (const char *owner :
         {"the schedule of task 31", "the sources of task 31", "the script settings of task 31",
          "the backup cache settings of task 31"}) {
        EXPECT_TRUE(vanetest::waitUntil([&] {
            return daemonLog().find(std::string("Ignored ") + owner, before) != std::string::npos;
        })) << owner;
    }
    EXPECT_TRUE(vanetest::waitUntil([&] { return status() == kIdle; }));
    ASSERT_EQ(stop(), 0);
}

} // namespace
