// A backup of a task that may back up into the local cache, through the real
// daemon on the Mac with the agent's cache volume, while the server double
// has been away past the disconnect time-out: the worker turns it into a
// backup into the cache, which writes the image into the cache volume and is
// uploaded once the server is back; a cache volume with too little room drops
// it with the shortage in the activity log, never silently.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_disk_layout.h"
#include "macsim/sim_link.h"
#include "system-db/system-db-data.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kCacheDaemonPassword[] = "Cache-pw-7066";
const uint64_t kCacheDaemonTaskId = 23;
const char kCacheDaemonTaskUuid[] = "task-uuid-cache";
const char kCache[] = "/Volumes/Halcyra_Reserved";
const char kCacheUuid[] = "3B67DE0D-E49A-529B-8D09-EA0D2C339673";
// Far more than the fixture's cache volume has free.
const uint32_t kBoundGiB = 100000;

class CacheBackupDaemonTest : public vanetest::LinkedDaemonTest {
protected:
    CacheBackupDaemonTest() : LinkedDaemonTest(kCacheDaemonPassword) {}

    std::string macFixture() const override { return "reserved-cache"; }

    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf("backup_restore_worker=6\nrunning_task_backup=6\ncached_manager=6\n");
        TaskInfo task =
            vanetest::systemVolumesTask(kCacheDaemonTaskId, kCacheDaemonTaskUuid, "Laptop");
        task.cached_enabled = true;
        task.cached_mount_path = kCache;
        task.cached_volume_name = kCacheUuid;
        task.cached_volume_space_lower_bound_unit = 1;
        task.cached_volume_space_lower_bound_value = kBoundGiB;
        m_server.setTasks({task.toPObject()});
    }

    std::string db(const char *name) const { return host(kWorkingSpace) + "/" + name; }

    // The server stops answering: every request's link is closed unanswered.
    void serverAway() { vanetest::setServerAway(m_server, true); }
};

// The storage Mac (a data volume of 16 MiB, all of them used, full disk
// access) with the agent's cache volume beside its system volumes.
class CacheBackupToCacheTest : public vanetest::SmallStorageCacheFixture {
protected:
    CacheBackupToCacheTest()
        : SmallStorageCacheFixture(kCacheDaemonPassword, kCacheDaemonTaskId, kCacheDaemonTaskUuid,
                                    "Laptop") {}

    void SetUp() override {
        SmallStorageCacheFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(std::string(vanetest::kBackupLogComponents) + "cached_manager=6\n");
        TaskInfo cached = task();
        cached.cached_enabled = true;
        cached.cached_mount_path = kCache;
        cached.cached_volume_name = kCacheUuid;
        cached.cached_volume_space_lower_bound_unit = 0;
        cached.cached_volume_space_lower_bound_value = 1;
        serve(cached);
    }

    std::string db(const char *name) const { return host(kWorkingSpace) + "/" + name; }

    dbtest::Rows snapshotRows() const {
        return dbtest::query(db("system-db.sqlite"),
                             "SELECT id, status, content FROM snapshot_table ORDER BY id");
    }

    static std::string newSnapshot(const std::set<std::string> &before) {
        std::string found;
        for (const std::string &uuid : snapshots()) {
            if (before.count(uuid) == 0) {
                EXPECT_TRUE(found.empty()) << "a second new snapshot: " << uuid;
                found = uuid;
            }
        }
        return found;
    }

    // The image the cache files hold, laid out as a sparse file: each
    // segment record's bytes at its offset, later records over earlier ones.
    static bool replayCacheFiles(const std::string &header, const std::string &data,
                                 const std::string &image) {
        const std::string records = vanetest::readFile(header);
        std::ifstream bytes(data, std::ios::binary);
        std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
        if (records.empty() || records.size() % 40 != 0 || !bytes || !out) {
            return false;
        }
        for (size_t at = 0; at < records.size(); at += 40) {
            uint64_t field[5];
            std::memcpy(field, records.data() + at, sizeof(field));
            if (field[3] != field[1] || field[4] != 3) {
                return false; // every segment of a full image is used, changed, whole
            }
            std::string piece(field[3], '\0');
            bytes.seekg(static_cast<std::streamoff>(field[2]));
            if (!bytes.read(&piece[0], static_cast<std::streamsize>(piece.size()))) {
                return false;
            }
            out.seekp(static_cast<std::streamoff>(field[0]));
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        return static_cast<bool>(out);
    }

    static std::string readAt(const std::string &path, uint64_t offset, uint64_t length) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes(length, '\0');
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(&bytes[0], static_cast<std::streamsize>(length));
        bytes.resize(static_cast<size_t>(in.gcount()));
        return bytes;
    }
};

} // namespace

TEST_F(CacheBackupDaemonTest, AShortCacheVolumeDropsTheOfflineBackupWithTheShortageEntry) {
    link();
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            const dbtest::Rows rows = dbtest::query(
                db("system-db.sqlite"), "SELECT COUNT(*) FROM task_table WHERE id = 23");
            return !rows.empty() && rows[0][0] == "1";
        },
        60s))
        << "the daemon never stored the server's task";

    // The Mac restarts while the server is away; the shortest disconnect
    // time-out the settings allow is a minute.
    stopDaemon();
    serverAway();
    const std::string settings =
        host("/Applications/Norvane Halcyra Agent.app/Contents/Resources/bin");
    std::filesystem::create_directories(settings);
    vanetest::writeFile(settings + "/agent.config", "EventTimeout=1\n");
    startDaemon();
    const size_t registeredBefore = requestsOf("backup").size();
    ASSERT_GT(ask(vanetest::backupNowRequest(kCacheDaemonTaskId, "Laptop",
                                             kCacheDaemonTaskUuid))["event_id"]
                  .asInteger(),
              0u);

    dbtest::Rows shortage;
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            shortage =
                dbtest::query(db("log-db.sqlite"), "SELECT event FROM log_table WHERE type = 7066");
            return !shortage.empty() && shortage[0][0] != "error";
        },
        240s))
        << daemonLog();
    ASSERT_EQ(shortage.size(), 1u);
    Json::Value params;
    ASSERT_TRUE(Json::Reader().parse(shortage[0][0], params)) << shortage[0][0];
    EXPECT_EQ(params["task_name"].asString(), "Laptop");
    EXPECT_EQ(params["lower_bound_value"].asString(), std::to_string(kBoundGiB));
    EXPECT_EQ(params["lower_bound_unit"].asString(), "GB");

    const std::string log = daemonLog();
    EXPECT_NE(log.find("Convert event type from 1 to 4"), std::string::npos);
    EXPECT_NE(log.find("volume size is not enough"), std::string::npos);
    // Nothing of it reached the server, and nothing is left queued.
    EXPECT_EQ(requestsOf("backup").size(), registeredBefore);
    EXPECT_TRUE(vanetest::waitUntil(
        [&] {
            const dbtest::Rows rows = dbtest::query(
                db("system-db.sqlite"), "SELECT COUNT(*) FROM backup_restore_event_table");
            return !rows.empty() && rows[0][0] == "0";
        },
        30s));
}

TEST_F(CacheBackupToCacheTest,
       AnOfflineBackupWritesTheImageIntoTheCacheAndIsUploadedOnceTheServerIsBack) {
    link();
    // A backup while the server is there: the base of the one into the cache.
    ASSERT_TRUE(startBackupNow(1));
    ASSERT_TRUE(completionChecked(1)) << daemonLog();
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            const dbtest::Rows rows = snapshotRows();
            return rows.size() == 1 && rows[0][1] == "complete";
        },
        60s))
        << daemonLog();
    // That run is over on the server.
    m_server.announceRunningTasks({}, ++m_serverEvents);

    // The Mac restarts while the server is away.
    stopDaemon();
    vanetest::setServerAway(m_server, true);
    const std::string settings =
        host("/Applications/Norvane Halcyra Agent.app/Contents/Resources/bin");
    std::filesystem::create_directories(settings);
    vanetest::writeFile(settings + "/agent.config", "EventTimeout=1\n");
    const size_t registeredBefore = m_server.backupTasks().size();
    const size_t backupRequestsBefore = requestsOf("backup").size();
    const size_t bitmapRequestsBefore = requestsOf("get_device_used_bitmap").size();
    const std::set<std::string> before = snapshots();
    startDaemon();
    ASSERT_GT(ask(vanetest::backupNowRequest(kCacheDaemonTaskId, "Laptop",
                                             kCacheDaemonTaskUuid))["event_id"]
                  .asInteger(),
              0u);

    dbtest::Rows rows;
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            rows = snapshotRows();
            return rows.size() == 2 && !rows[1][1].empty();
        },
        240s))
        << daemonLog();
    ASSERT_EQ(rows[1][1], "cached") << daemonLog();
    // Nothing of it went to the server: no registration, no upload link, no
    // used-block map.
    EXPECT_EQ(m_server.backupTasks().size(), registeredBefore);
    EXPECT_EQ(requestsOf("backup").size(), backupRequestsBefore);
    EXPECT_EQ(requestsOf("get_device_used_bitmap").size(), bitmapRequestsBefore);

    // The record names the image's two files on the cache volume.
    Json::Value content;
    ASSERT_TRUE(Json::Reader().parse(rows[1][2], content)) << rows[1][2];
    std::string header;
    std::string data;
    for (const Json::Value &entry : content["disk_images"]) {
        if (entry["image_name"].asString() != image()) {
            continue;
        }
        for (const Json::Value &interval : entry["intervals"]) {
            header = interval["cached_header_path"].asString();
            data = interval["cached_data_path"].asString();
        }
    }
    const std::string token = std::string("{") + kCacheUuid + "}/" + kCacheDaemonTaskUuid + "/";
    ASSERT_EQ(header.compare(0, token.size(), token), 0) << rows[1][2];
    ASSERT_EQ(data.compare(0, token.size(), token), 0) << rows[1][2];
    const std::string folder = host(kCache) + "/" + kCacheDaemonTaskUuid + "/";
    const std::string headerFile = folder + header.substr(token.size());
    const std::string dataFile = folder + data.substr(token.size());
    ASSERT_TRUE(std::filesystem::exists(headerFile));
    ASSERT_TRUE(std::filesystem::exists(dataFile));

    // The image in the cache holds, at the data volume's region, what the
    // snapshot taken for it holds.
    const std::string snapshot = newSnapshot(before);
    ASSERT_FALSE(snapshot.empty()) << "the daemon took no snapshot";
    const std::string replayed = m_fixtureDir.file("cached.img");
    ASSERT_TRUE(replayCacheFiles(headerFile, dataFile, replayed));
    Json::Value container;
    const uint64_t start = macsim::layout::kImageFileOffset;
    ASSERT_TRUE(macsim::layout::decodeSuperblock(
        readAt(replayed, start, macsim::layout::kBlockSize), container))
        << "the cached image starts with no container superblock";
    uint64_t region = 0;
    for (const Json::Value &volume : container["volumes"]) {
        if (volume["roles"][0].asString() == "Data") {
            region = start + volume["region"][0].asUInt64();
        }
    }
    ASSERT_NE(region, 0u) << "the cached image holds no data volume";
    const std::string expected = dataSnapshotBytes(snapshot);
    ASSERT_EQ(expected.size(), kDataSize);
    EXPECT_TRUE(readAt(replayed, region, kDataSize) == expected)
        << "the cached data volume differs from the snapshot";
    // The change map of the version, for the backups that follow it.
    const dbtest::Rows cbt = dbtest::query(
        db("system-db.sqlite"), "SELECT COUNT(*) FROM cbt_table WHERE snapshot_id = " + rows[1][0]);
    ASSERT_FALSE(cbt.empty());
    EXPECT_NE(cbt[0][0], "0");
    EXPECT_NE(daemonLog().find("Convert event type from 1 to 4"), std::string::npos);

    // The server is back: once the daemon is idle it uploads the cached
    // version, and the server's image holds what the snapshot holds.
    vanetest::setServerAway(m_server, false);
    ASSERT_TRUE(m_server.waitUntil(
        [&] { return m_server.backupTasks().size() >= registeredBefore + 1; }, 240s))
        << daemonLog();
    tellRunning(registeredBefore + 1);
    ASSERT_TRUE(completionChecked(2)) << daemonLog();
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            rows = snapshotRows();
            return rows.size() == 2 && rows[1][1] == "complete";
        },
        60s))
        << daemonLog();
    bool cachedUpload = false;
    for (const ServerDouble::Received &received : requestsOf("backup")) {
        cachedUpload =
            cachedUpload || (received.request["subaction"].asString() == "upload_block" &&
                             received.request["is_cache"].asBool());
    }
    EXPECT_TRUE(cachedUpload) << "the upload did not say it carries a cached version";
    const vanetest::ImageVolume uploaded =
        vanetest::imageVolume(m_server.imageStore(), image(), "Data");
    ASSERT_TRUE(uploaded.found);
    EXPECT_TRUE(m_server.imageStore().read(image(), uploaded.offset, kDataSize) == expected)
        << "the uploaded data volume differs from the snapshot";
    // The version is on the server now: its copy in the cache goes.
    EXPECT_TRUE(vanetest::waitUntil(
        [&] { return !std::filesystem::exists(headerFile) && !std::filesystem::exists(dataFile); },
        30s));
}
