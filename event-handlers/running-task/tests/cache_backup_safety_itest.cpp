// Backups into the local cache through the real daemon on the storage Mac
// with the agent's cache volume, the server away: the image files and the
// task's folder are the daemon's alone, a cache location the server names
// off the cache volume is refused, and the files of a backup the daemon died
// in are gone once it starts again.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "macsim/sim_control.h"
#include "system-db/system-db-data.h"
#include "testing/server/server_double.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;
namespace fs = std::filesystem;

const char kSafetyPassword[] = "Cache-safety-pw";
const uint64_t kSafetyTaskId = 31;
const char kSafetyTaskUuid[] = "task-uuid-cache-safety";

mode_t modeOfPath(const std::string &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The cache files in a folder, by name.
std::vector<std::string> cacheFilesIn(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.find("_cached_") != std::string::npos) {
            names.push_back(entry.path().string());
        }
    }
    return names;
}

// The umask the daemon starts with, as an installer's shell would give it.
class ScopedDaemonUmask {
public:
    ScopedDaemonUmask() : m_old(::umask(022)) {}
    ~ScopedDaemonUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

class CacheSafetyDaemonTest : public vanetest::SmallStorageCacheFixture {
protected:
    CacheSafetyDaemonTest()
        : SmallStorageCacheFixture(kSafetyPassword, kSafetyTaskId, kSafetyTaskUuid, "Laptop") {}

    void SetUp() override {
        SmallStorageCacheFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(std::string(vanetest::kBackupLogComponents) + "cached_manager=6\n");
    }

    std::string db(const char *name) const { return host(kWorkingSpace) + "/" + name; }
    std::string taskFolder(const std::string &mountPath) const {
        return host(mountPath) + "/" + kSafetyTaskUuid;
    }

    dbtest::Rows snapshotRows() const {
        return dbtest::query(db("system-db.sqlite"),
                             "SELECT id, status, content FROM snapshot_table ORDER BY id");
    }

    // The server stops answering (every request's link closed unanswered).
    void serverGone() { vanetest::setServerAway(m_server, true); }

    // Links with the task caching into `mountPath` and backs up to the
    // server (whose pre-check finds the cache volume): the base of the backup
    // into the cache. Then the Mac restarts while the server is away, and a
    // backup asked for goes into the cache.
    void backUpOffline(const std::string &mountPath) {
        TaskInfo cached = task();
        cached.cached_enabled = true;
        cached.cached_mount_path = mountPath;
        cached.cached_volume_name = kCacheVolumeUuid;
        cached.cached_volume_space_lower_bound_unit = 0;
        cached.cached_volume_space_lower_bound_value = 1;
        serve(cached);
        link();
        ASSERT_TRUE(startBackupNow(1));
        ASSERT_TRUE(completionChecked(1)) << daemonLog();
        ASSERT_TRUE(vanetest::waitUntil(
            [&] {
                const dbtest::Rows rows = snapshotRows();
                return rows.size() == 1 && rows[0][1] == "complete";
            },
            60s))
            << daemonLog();
        m_server.announceRunningTasks({}, ++m_serverEvents);
        if (beforeOffline) {
            beforeOffline();
        }

        stopDaemon();
        serverGone();
        const std::string settings =
            host("/Applications/Norvane Halcyra Agent.app/Contents/Resources/bin");
        fs::create_directories(settings);
        vanetest::writeFile(settings + "/agent.config", "EventTimeout=1\n");
        startDaemon();
        ASSERT_GT(
            ask(vanetest::backupNowRequest(kSafetyTaskId, "Laptop", kSafetyTaskUuid))["event_id"]
                .asInteger(),
            0u);
    }

    // The status of the version of the backup into the cache once it ended.
    std::string endedStatus() {
        dbtest::Rows rows;
        EXPECT_TRUE(vanetest::waitUntil(
            [&] {
                rows = snapshotRows();
                return rows.size() == 2 && !rows[1][1].empty();
            },
            240s))
            << daemonLog();
        return rows.size() == 2 ? rows[1][1] : std::string();
    }

    // Runs once the backup to the server is over.
    std::function<void()> beforeOffline;
    ScopedDaemonUmask m_umask;
};

} // namespace

TEST_F(CacheSafetyDaemonTest, TheCachedImageAndItsFolderAreTheDaemonsAlone) {
    backUpOffline(kCacheMount);
    ASSERT_EQ(endedStatus(), "cached") << daemonLog();
    const std::vector<std::string> files = cacheFilesIn(taskFolder(kCacheMount));
    ASSERT_EQ(files.size(), 2u) << "a header and a data file";
    EXPECT_EQ(modeOfPath(taskFolder(kCacheMount)), 0700u);
    for (const std::string &file : files) {
        EXPECT_EQ(modeOfPath(file), 0600u) << file;
    }
}

// A cache location the server names off the cache volume.
class CacheLocationDaemonTest : public CacheSafetyDaemonTest,
                                public ::testing::WithParamInterface<const char *> {};

TEST_P(CacheLocationDaemonTest, ALocationOffTheCacheVolumeRefusesTheBackupIntoTheCache) {
    const std::string mountPath = GetParam();
    // A folder of a local user's own.
    fs::create_directories(host("/Users/alice"));
    ASSERT_EQ(::chown(host("/Users/alice").c_str(), 501, 20), 0);
    backUpOffline(mountPath);
    // The backup ends refused, with the refusal in the activity log, or
    // (where the location is taken) with its image in the cache.
    dbtest::Rows logged;
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            logged =
                dbtest::query(db("log-db.sqlite"), "SELECT event FROM log_table WHERE type = 7060");
            const dbtest::Rows rows = snapshotRows();
            return !logged.empty() || (rows.size() == 2 && rows[1][1] == "cached");
        },
        240s))
        << daemonLog();
    EXPECT_FALSE(fs::exists(taskFolder(mountPath))) << "cache files written into " << mountPath;
    EXPECT_NE(snapshotRows().back()[1], "cached");
    ASSERT_FALSE(logged.empty()) << daemonLog();
    ASSERT_NE(logged[0][0], "error") << logged[0][1];
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(logged[0][0], params)) << logged[0][0];
    EXPECT_EQ(params["error_code"].asString(), std::to_string(EACCES));
    EXPECT_NE(daemonLog().find("is not on the cache volume"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(OffTheVolume, CacheLocationDaemonTest,
                         ::testing::Values("/", "/Users/alice"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param) == "/" ? "Root" : "UsersFolder";
                         });

TEST_F(CacheSafetyDaemonTest, WhatABackupKilledMidwayLeftIsGoneAfterTheRestart) {
    // The copy of the volumes into the image never ends: the image in the
    // cache holds the layout and is not complete.
    std::string error;
    beforeOffline = [&] {
        ASSERT_TRUE(macsim::injectFault(macsim::hangForever("asr"), error)) << error;
    };
    backUpOffline(kCacheMount);
    std::vector<std::string> left;
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            int held = 0;
            left = cacheFilesIn(taskFolder(kCacheMount));
            return macsim::heldOperations(held, error) && held > 0 && left.size() == 2;
        },
        240s))
        << daemonLog();
    m_daemon.kill();
    for (const std::string &file : left) {
        ASSERT_TRUE(fs::exists(file)) << file;
    }
    ASSERT_TRUE(macsim::clearFaults(error)) << error;

    startDaemon();
    EXPECT_TRUE(vanetest::waitUntil(
        [&] {
            for (const std::string &file : left) {
                if (fs::exists(file)) {
                    return false;
                }
            }
            return true;
        },
        60s))
        << "the killed backup's files stay\n"
        << daemonLog();
    // The backup runs again and its image is recorded; a start after it keeps
    // what the version records.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            const dbtest::Rows rows = snapshotRows();
            return rows.size() >= 2 && rows.back()[1] == "cached";
        },
        240s))
        << daemonLog();
    const std::vector<std::string> recorded = cacheFilesIn(taskFolder(kCacheMount));
    ASSERT_EQ(recorded.size(), 2u);
    stopDaemon();
    startDaemon();
    // Answered only once the start-up is through.
    ask(R"({"action": "get_status"})");
    for (const std::string &file : recorded) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
}
