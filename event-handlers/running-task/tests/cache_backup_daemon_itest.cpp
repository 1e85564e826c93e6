// A backup of a task that may back up into the local cache, through the real
// daemon on the Mac with the agent's cache volume, while the server double
// has been away past the disconnect time-out: the worker turns it into a
// backup into the cache, and a cache volume with too little room drops it
// with the shortage in the activity log, never silently.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "system-db/system-db-data.h"
#include "testing/server/server_double.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kPassword[] = "Cache-pw-7066";
const uint64_t kTaskId = 23;
const char kTaskUuid[] = "task-uuid-cache";
const char kCache[] = "/Volumes/Halcyra_Reserved";
const char kCacheUuid[] = "3B67DE0D-E49A-529B-8D09-EA0D2C339673";
// Far more than the fixture's cache volume has free.
const uint32_t kBoundGiB = 100000;

class CacheBackupDaemonTest : public vanetest::LinkedDaemonTest {
protected:
    CacheBackupDaemonTest() : LinkedDaemonTest(kPassword) {}

    std::string macFixture() const override { return "reserved-cache"; }

    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf("backup_restore_worker=6\nrunning_task_backup=6\ncached_manager=6\n");
        TaskInfo task = vanetest::systemVolumesTask(kTaskId, kTaskUuid, "Laptop");
        task.cached_enabled = true;
        task.cached_mount_path = kCache;
        task.cached_volume_name = kCacheUuid;
        task.cached_volume_space_lower_bound_unit = 1;
        task.cached_volume_space_lower_bound_value = kBoundGiB;
        m_server.setTasks({task.toPObject()});
    }

    std::string db(const char *name) const { return host(kWorkingSpace) + "/" + name; }

    // The server stops answering: every request's link is closed unanswered.
    void serverAway() {
        ServerDouble::Reply away;
        away.hangUp = true;
        for (const char *action :
             {"query_server_info", "auth", "heart_beat", "long_poll", "pull_event", "done_event",
              "log_report", "backup", "client_trigger", "get_task", "get_running_task"}) {
            m_server.setReply(action, away);
        }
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
    ASSERT_GT(ask(vanetest::backupNowRequest(kTaskId, "Laptop", kTaskUuid))["event_id"].asInteger(),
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
