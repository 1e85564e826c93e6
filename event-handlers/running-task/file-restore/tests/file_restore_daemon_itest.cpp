// A file restore through the real daemon in a simulated Mac: the server
// double holds a running restore task and serves a source tree; the daemon
// takes the task, writes the tree into the Mac's folder and reports every
// item once.
#include "event-handlers/running-task/file-restore/tests/tree_state.h"

#include "lib/protocol/pobject.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/daemon_process.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::RestoreSource;

const char kWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kPassword[] = "Restore-pw-8841";
const char kDestination[] = "/Users/alice/Restored";
const unsigned long long kRunningTask = 303;
const size_t kMiB = 1024 * 1024;

void setTimes(const std::string &path, time_t atime, time_t mtime) {
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

PObject runningRestore(uint64_t totalSize) {
    PObject element;
    element["id"] = kRunningTask;
    element["type"] = 1;
    element["device_id"] = 1;
    element["task_id"] = 7;
    element["version_id"] = 3;
    // Running: the restore starts at once.
    element["status"] = 1;
    PObject &task = element["file_restore_task"];
    task["running_task_id"] = kRunningTask;
    task["source_device_id"] = 1;
    task["task_name"] = "Mac backup";
    task["destination"] = kDestination;
    task["conflict_handle"] = "overwrite";
    task["total_size"] = static_cast<unsigned long long>(totalSize);
    // Items left to restore: the eight of the tree.
    task["total_count"] = 8;
    return element;
}

class FileRestoreDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the daemon in the simulated Mac";
        }
        fs::permissions(m_dir.path(), fs::perms(0755));
        fs::create_directories(host("/tmp"));
        fs::permissions(host("/tmp"), fs::perms(01777));
        std::string error;
        ASSERT_TRUE(m_sandbox.start("apple-silicon", error)) << error;
        fs::create_directories(host(kWorkingSpace));
        // The restore's info lines show in the daemon's log.
        vanetest::writeFile(host(kWorkingSpace) + "/service.debug",
                            "event_list=6\nbackup_restore_worker=6\nrunning_task_file_restore=6\n");
        fs::create_directories(host("/Library/Keychains"));
        fs::copy_file(m_certs.caFile, host("/Library/Keychains/System.keychain"));
        m_server.addAccount({"alice", kPassword, "", false});
    }
    void TearDown() override {
        if (::geteuid() != 0) {
            return;
        }
        EXPECT_EQ(m_daemon.stop(), 0);
        std::string error;
        m_sandbox.stop(error);
        vanetest::expectNoBuildPathsInLogs(m_dir.path());
    }

    std::string host(const std::string &path) const { return m_dir.path() + path; }

    void link() {
        ASSERT_TRUE(m_daemon.start(vanetest::buildDir() + "/norvane-backupd"));
        const std::string login =
            R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
            R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
            std::to_string(m_server.port()) + R"(", "port": )" + std::to_string(m_server.port()) +
            R"(, "username": "alice", "password": ")" + kPassword +
            R"(", "ssl_allow_untrust": false}})";
        const PObject reply = vanetest::askDaemon(login);
        ASSERT_EQ(reply["status"].asInteger(), 8192u) << reply.toString();
    }

    bool completionChecked() const {
        for (const auto &received : m_server.journal()) {
            if (received.request["action"].asString() == "restore" &&
                received.request["subaction"].asString() == "check_complete") {
                return true;
            }
        }
        return false;
    }

    vanetest::TempDir m_dir;
    vanetest::TempDir m_sourceDir;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_dir.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", "20"};
    vanetest::MacSandbox m_sandbox{m_dir.path()};
    vanetest::TempDir m_certDir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_certDir.path(), "127.0.0.1", {"127.0.0.1"});
    vanetest::ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    vanetest::DaemonProcess m_daemon{m_dir.path()};
};

TEST_F(FileRestoreDaemonTest, TheDaemonRestoresATreeAsTheServerHasIt) {
    const std::string s = m_sourceDir.path() + "/tree";
    fs::create_directories(s + "/Documents/Projects/old");
    fs::create_directories(s + "/Library");
    const std::string big = vanetest::pattern(10 * kMiB, 21);
    vanetest::writeFile(s + "/Documents/big.bin", big);
    vanetest::writeFile(s + "/Documents/empty", "");
    vanetest::writeFile(s + "/Documents/Projects/old/plan.txt", "the plan");
    vanetest::writeFile(s + "/Library/helper", "#!/bin/sh\n");
    ASSERT_EQ(0, ::setxattr((s + "/Documents/Projects/old/plan.txt").c_str(), "user.colour",
                            "green", 5, 0));
    ASSERT_EQ(0, ::chown((s + "/Documents").c_str(), 501, 20));
    ASSERT_EQ(0, ::chown((s + "/Documents/big.bin").c_str(), 501, 20));
    ASSERT_EQ(0, ::chown((s + "/Library/helper").c_str(), 0, 80));
    ::chmod((s + "/Library/helper").c_str(), 04750);
    ::chmod((s + "/Documents/empty").c_str(), 0400);
    ::chmod((s + "/Documents/Projects").c_str(), 0711);
    time_t when = 1600000000;
    for (const char *path :
         {"/Documents/big.bin", "/Documents/empty", "/Documents/Projects/old/plan.txt",
          "/Library/helper", "/Documents/Projects/old", "/Documents/Projects", "/Library",
          "/Documents"}) {
        setTimes(s + path, when + 7000, when);
        when += 3600;
    }
    // The user's folder the restore goes to.
    fs::create_directories(host(kDestination));

    RestoreSource::Script script;
    script.runningTaskId = kRunningTask;
    script.sourceFolder = s;
    script.destination = std::string(kDestination) + "/";
    script.chunkSize = 4 * kMiB;
    script.compression = true;
    m_server.restoreSource().setScript(script);
    PObject backupTask;
    backupTask["task_uuid"] = "5d0e-task-0007";
    backupTask["id"] = 7;
    backupTask["name"] = "Mac backup";
    m_server.setTasks({backupTask});
    m_server.setRunningTasks({runningRestore(big.size() + 18)});
    link();

    ASSERT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 30s)) << m_daemon.log();
    EXPECT_EQ(vanetest::treeState(s), vanetest::treeState(host(kDestination)));

    const std::vector<PObject> items = m_server.restoreSource().items();
    ASSERT_EQ(8u, items.size());
    std::map<uint64_t, int> reported;
    for (const PObject &report : m_server.restoreSource().doneIdReports()) {
        for (const PObject &entry : report.asArray()) {
            EXPECT_EQ(0u, entry["error"].asInteger());
            ++reported[entry["id"].asUInt64()];
        }
    }
    std::multimap<std::string, int> logged;
    for (const auto &row : dbtest::query(host(kWorkingSpace) + "/log-db.sqlite",
                                         "SELECT type, event FROM log_table")) {
        const int type = std::stoi(row[0]);
        if (type >= 6000 && type < 7000) {
            Json::Value event;
            Json::Reader().parse(row[1], event);
            logged.emplace(event["path"].asString(), type);
        }
    }
    for (const PObject &item : items) {
        const std::string path = item["path"].asString();
        SCOPED_TRACE(path);
        EXPECT_EQ(1, reported[item["id"].asUInt64()]);
        ASSERT_EQ(1u, logged.count(path));
        EXPECT_EQ(6003, logged.find(path)->second);
    }
    EXPECT_EQ(items.size(), logged.size());
    // Nothing of the restore is left behind, and the daemon said so.
    for (const auto &entry : fs::recursive_directory_iterator(host("/Users"))) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("HalcyraTemp_"));
    }
}

} // namespace
