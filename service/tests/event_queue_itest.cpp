// The backup/restore event queue of the real norvane-backupd across a kill:
// events queued through the local socket, and a write of the stored queue
// torn by a crash.

#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/build_paths.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both paths are as the daemon sees them; host() places them under the temporary root, for example
// "/tmp/..." becomes root + "/tmp/...".
const char kQueueSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kQueueWorkingSpace[] = "/Library/Norvane/Halcyra/data";
constexpr auto kQueuePatience = 20s;

class EventQueueDaemonTest : public ::testing::Test {
protected:
    // The simulated Mac has to be up, and the daemon's directories have to exist, before
    // startServing runs the daemon.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_sandbox.start("apple-silicon", error)) << error;
        fs::create_directories(host("/tmp"));
        fs::create_directories(host(kQueueWorkingSpace));
        // The queue's own log lines show what it loaded.
        vanetest::writeFile(host(kQueueWorkingSpace) + "/service.debug", "event_list=6\n");
    }

    // The daemon is killed and reaped before the sandbox stops, and afterwards every log under the
    // root must be free of build-directory paths.
    void TearDown() override {
        killDaemon();
        std::string error;
        m_sandbox.stop(error);
        vanetest::expectNoBuildPathsInLogs(m_root.path());
    }

    std::string host(const std::string &path) const { return m_root.path() + path; }
    std::string database() const { return host(kQueueWorkingSpace) + "/system-db.sqlite"; }

    // Tasks the server gave this Mac, stored while no daemon runs: only
    // events of known tasks are queued.
    void storeTasks(const std::vector<uint64_t> &ids) {
        // Each task_uuid has the form "uuid-<id>", the same form queue() sends: 12 gives
        // "uuid-12".
        ASSERT_EQ(SystemDB::initialize(database()), 0);
        std::vector<TaskInfo> tasks;
        for (uint64_t id : ids) {
            TaskInfo task;
            task.id = id;
            task.task_uuid = "uuid-" + std::to_string(id);
            tasks.push_back(task);
        }
        EXPECT_EQ(SystemDB::updateAllTasks(tasks), 0);
        SystemDB::destroy();
    }
    std::string daemonLog() const {
        return vanetest::readFile(host(kQueueWorkingSpace) + "/log/log.txt");
    }

    // A socket file left by a killed daemon is removed first, so a stale file cannot pass the
    // listening check.
    void startServing() {
        fs::remove(host(kQueueSocket));
        const std::string program = vanetest::buildDir() + "/norvane-backupd";
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + kQueuePatience;
        while (!vanetest::socketListening(host(kQueueSocket))) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 only while the child is still running; any other
            // value means it ended before it listened.
            ASSERT_EQ(::waitpid(m_pid, &status, WNOHANG), 0) << "the daemon ended at start-up";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the socket never listened";
            std::this_thread::sleep_for(20ms);
        }
        // The socket listens before the start-up ran; an answer comes after.
        EXPECT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));
    }

    // SIGKILL allows no shutdown work, which is the crash these tests need; resetting m_pid to -1
    // makes the TearDown call a no-op.
    void killDaemon() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // The request goes to the client as one single-quoted shell argument, so it must contain no
    // single quote; all of stdout is read, the exit status must be 0, and the text is parsed into
    // a PObject.
    PObject ask(const std::string &requestJson) {
        const std::string command =
            vanetest::buildDir() + "/testing/local-client/vane-local-client '" + requestJson + "'";
        FILE *pipe = ::popen(command.c_str(), "r");
        EXPECT_NE(pipe, nullptr);
        std::string output;
        char buffer[4096];
        size_t n = 0;
        while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        const int status = pipe != nullptr ? ::pclose(pipe) : -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        PObject reply;
        EXPECT_TRUE(ObjectReader::fromString(output, reply)) << output;
        return reply;
    }

    uint64_t queue(const std::string &type, int task) {
        const PObject reply =
            ask(R"({"action": "generate_event", "event_type": ")" + type + R"(", "task_id": )" +
                std::to_string(task) + R"(, "task_name": "task )" + std::to_string(task) +
                R"(", "task_uuid": "uuid-)" + std::to_string(task) + R"("})");
        // For example, queue("backup", 12) sends task_id 12, task_name "task 12" and task_uuid
        // "uuid-12", and returns the event_id the daemon assigned.
        return reply["event_id"].asInteger();
    }

    // The event lines the daemon logged when it loaded the stored queue.
    std::string loadedEvents() const {
        std::string loaded;
        const std::string log = daemonLog();
        const std::string mark = "BackupRestoreEventList initial add event: '";
        // The search restarts at at + 1 to move past each match; for a last line with no newline,
        // find returns npos and substr clamps the length to the rest of the log.
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            loaded += log.substr(at, log.find('\n', at) - at) + "\n";
        }
        return loaded;
    }

    // Members are built in declaration order, so m_root exists before the environment variable and
    // the sandbox take its path.
    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    // The daemon learns the Mac it runs on at start: a simulated one.
    vanetest::MacSandbox m_sandbox{m_root.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "10"};
    pid_t m_pid = -1;
};

// Another process dies in the middle of a large change to the stored queue,
// after some of its pages already reached the file.
void tearAWriteOfTheStoredQueue(const std::string &path) {
    // A cache of only two pages forces SQLite to spill changed pages into the database before any
    // commit, and the process kills itself while the transaction is still open.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3 *db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
            ::_exit(2);
        }
        const char *sql = "PRAGMA cache_size = 2;"
                          "BEGIN;"
                          "UPDATE backup_restore_event_table SET task_name = 'torn', "
                          "resume_info = hex(randomblob(1000000));"
                          "DELETE FROM backup_restore_event_table WHERE id = 2;";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            ::_exit(3);
        }
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // A leftover rollback journal, together with a file larger than 1,000,000 bytes (each
    // rewritten row holds 2,000,000 hex characters), shows that the write was torn part-way.
    ASSERT_TRUE(fs::exists(path + "-journal")) << "the write was not torn";
    ASSERT_GT(fs::file_size(path), 1000000u) << "no changed page reached the file";
}

TEST_F(EventQueueDaemonTest, QueuedEventsSurviveAKillAndATornWriteOfTheStoredQueue) {
    // The first run happens before storeTasks, which writes the database only while no daemon is
    // running.
    startServing();
    killDaemon();
    storeTasks({11, 12, 13, 14});
    startServing();
    EXPECT_EQ(queue("backup", 11), 1u);
    EXPECT_EQ(queue("cache_write", 12), 2u);
    killDaemon();

    startServing();
    const std::string loaded = loadedEvents();
    // The events come back with their types stored as numbers: backup as 1 and cache_write as 4.
    EXPECT_NE(loaded.find(R"("event_type": 1, "id": 1,)"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(R"("event_type": 4, "id": 2,)"), std::string::npos) << loaded;
    EXPECT_NE(loaded.find(R"("task_name": "task 12")"), std::string::npos) << loaded;
    EXPECT_EQ(queue("backup", 13), 3u) << "the next id goes on after the stored ones";
    killDaemon();

    tearAWriteOfTheStoredQueue(database());
    // Removing the log means loadedEvents sees only what this recovering start loaded.
    fs::remove(host(kQueueWorkingSpace) + "/log/log.txt");
    startServing();
    const std::string recovered = loadedEvents();
    for (const char *id : {R"("id": 1,)", R"("id": 2,)", R"("id": 3,)"}) {
        EXPECT_NE(recovered.find(id), std::string::npos) << id << "\n" << recovered;
    }
    // The torn transaction must be rolled back on open, so the task names and the deleted id 2
    // come back, and the next id goes on to 4.
    EXPECT_EQ(recovered.find("torn"), std::string::npos) << recovered;
    EXPECT_EQ(queue("backup", 14), 4u);
}

} // namespace
