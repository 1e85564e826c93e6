// Whether a backup into the local cache may start, measured on the cache
// volume of the simulated Mac: the handler runs the chain when the volume
// keeps more room than the task's bound, and otherwise drops the event with
// the shortage in the activity log.
#include "cache/cached_manager.h"
#include "event-handlers/running-task/backup_handler.h"

#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sim_test.h"
#include "testing/support/stored_logs.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <list>
#include <string>

namespace {

constexpr uint64_t kRoomTaskId = 52;
const char kRoomCache[] = "/Volumes/Halcyra_Reserved";
// The cache volume's container on the fixture Mac: 494384795648 bytes, of
// which 301234565120 (280.5 GiB, 60.9 %) are free.
constexpr uint32_t kFreeGiB = 280;

class CacheRoomTest : public vanetest::MacSimTest {
protected:
    std::string fixtureName() const override { return "reserved-cache"; }
    void SetUp() override {
        vanetest::MacSimTest::SetUp();
        ASSERT_EQ(SystemDB::initialize(m_db.file("system.db")), 0);
        ASSERT_EQ(LogDB::initialize(m_db.file("log.db")), 0);
        BackupRestoreEventList::getInstance()->clearAllEvents();
    }
    void TearDown() override {
        BackupDataManager::getInstance()->updateAllTaskInfos({});
        BackupRestoreEventList::getInstance()->clearAllEvents();
        LogDB::destroy();
        SystemDB::destroy();
        vanetest::MacSimTest::TearDown();
    }

    static TaskInfo task(const std::string &mountPath, int unit, uint32_t value) {
        TaskInfo task;
        task.id = kRoomTaskId;
        task.task_uuid = "task-room";
        task.name = "Travel Mac";
        task.cached_enabled = true;
        task.cached_mount_path = mountPath;
        task.cached_volume_space_lower_bound_unit = unit;
        task.cached_volume_space_lower_bound_value = value;
        return task;
    }

    vanetest::TempDir m_db;
};

} // namespace

TEST_F(CacheRoomTest, TheCacheVolumeIsMeasuredAndOnlyARealShortageRefusesWithItsEntry) {
    const struct {
        const char *what;
        std::string mountPath;
        int unit;
        uint32_t value;
        bool runs;
        const char *shortageUnit; // null: no shortage entry
    } cases[] = {
        {"room above a bound in GB", kRoomCache, 1, kFreeGiB, true, nullptr},
        {"room above a bound in percent", kRoomCache, 0, 60, true, nullptr},
        {"not above a bound in GB", kRoomCache, 1, kFreeGiB + 1, false, "GB"},
        {"not above a bound in percent", kRoomCache, 0, 61, false, "%"},
        {"no volume mounted there", "/Volumes/Gone", 1, 1, false, nullptr},
    };
    size_t shortages = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        BackupDataManager::getInstance()->updateAllTaskInfos({task(c.mountPath, c.unit, c.value)});
        BackupRestoreEvent event;
        event.id = 9;
        event.event_type = EVENT_TYPE_CACHE_BACKUP;
        event.task_id = kRoomTaskId;
        event.task_uuid = "task-room";
        event.task_name = "Travel Mac";
        bool ran = false;
        BackupHandler handler([&](BackupContext *) {
            ran = true;
            return JOB_RESPONSE_FINISHED;
        });
        EXPECT_EQ(handler.handle(event), EVENT_ACTION_DONE);
        EXPECT_EQ(ran, c.runs);
        const std::list<LogData> logged = vanetest::storedLogs(7066);
        if (c.shortageUnit == nullptr) {
            EXPECT_EQ(logged.size(), shortages);
            continue;
        }
        ASSERT_EQ(logged.size(), ++shortages);
        Json::Value params;
        const LogData &newest =
            *std::max_element(logged.begin(), logged.end(),
                              [](const LogData &a, const LogData &b) { return a.id < b.id; });
        ASSERT_TRUE(Json::Reader().parse(newest.event, params));
        EXPECT_EQ(params["task_name"].asString(), "Travel Mac");
        EXPECT_EQ(params["lower_bound_value"].asString(), std::to_string(c.value));
        EXPECT_EQ(params["lower_bound_unit"].asString(), c.shortageUnit);
    }
}
