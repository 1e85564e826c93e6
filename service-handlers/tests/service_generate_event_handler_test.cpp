#include "service-handlers/service_generate_event_handler.h"

#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class GenerateEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        queue()->clearAllEvents();
        std::vector<TaskInfo> tasks(2);
        tasks[0].id = 21;
        tasks[1].id = 2;
        BackupDataManager::getInstance()->updateAllTaskInfos(tasks);
    }
    void TearDown() override {
        BackupDataManager::getInstance()->clearAllTaskInfos();
        queue()->clearAllEvents();
        SystemDB::destroy();
    }

    static BackupRestoreEventList *queue() { return BackupRestoreEventList::getInstance(); }

    // The event queued for the request, and the id the reply gave.
    BackupRestoreEvent generate(const std::string &json, uint64_t &replyId) {
        PObject request;
        EXPECT_TRUE(ObjectReader::fromString(json, request)) << json;
        request["action"] = "generate_event";
        PObject reply;
        ServiceGenerateEventHandler handler;
        EXPECT_EQ(handler.handle(request, reply), 0);
        replyId = reply["event_id"].asInteger();
        const auto waiting = queue()->getWaitingEvents();
        EXPECT_FALSE(waiting.empty());
        return waiting.empty() ? BackupRestoreEvent() : waiting.back();
    }

    vanetest::TempDir m_dir;
};

TEST_F(GenerateEventTest, EventKindsAndTheirFields) {
    struct Case {
        const char *eventType;
        EventType expected;
    } cases[] = {{"\"backup\"", EVENT_TYPE_BACKUP},
                 {"\"cache_write\"", EVENT_TYPE_CACHE_BACKUP},
                 {"\"cache_upload\"", EVENT_TYPE_CACHE_UPLOAD}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.eventType);
        uint64_t id = 0;
        // Recovery keys in a request of another kind are not taken.
        const BackupRestoreEvent event = generate(
            std::string(R"({"task_id": 21, "task_name": "daily", "task_uuid": "u-21", )") +
                R"("running_task_id": 5, "version_id": 3, "encryption": false, "event_type": )" +
                c.eventType + "}",
            id);
        EXPECT_EQ(event.id, id);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(event.event_type, c.expected);
        EXPECT_EQ(event.task_id, 21u);
        EXPECT_EQ(event.task_name, "daily");
        EXPECT_EQ(event.task_uuid, "u-21");
        EXPECT_EQ(event.running_task_id, 0u);
        EXPECT_EQ(event.version_id, 0);
        EXPECT_EQ(event.base_version_id, -1);
        EXPECT_TRUE(event.encryption);
        EXPECT_FALSE(event.check_point_backup);
        EXPECT_EQ(event.trigger_type, vanenvk::AGENT_TASK_TRIGGER_SCHEDULE);
        EXPECT_EQ(event.trigger_event, vanenvk::AGENT_TRIGGER_NONE);
    }
    std::list<BackupRestoreEvent> stored;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(stored), 0);
    EXPECT_EQ(stored.size(), 3u);
}

TEST_F(GenerateEventTest, UnknownKindsAndTasksQueueNothing) {
    // Anything queued runs as root: a kind or a task the daemon does not know
    // is refused rather than read as a cache upload.
    const char *const requests[] = {
        R"({"task_id": 21, "event_type": "upload"})",
        R"({"task_id": 21, "event_type": 7})",
        R"({"task_id": 21})",
        R"({"task_id": 22, "event_type": "backup"})",
        R"({"event_type": "backup"})",
    };
    for (const char *json : requests) {
        SCOPED_TRACE(json);
        PObject request;
        ASSERT_TRUE(ObjectReader::fromString(json, request));
        PObject reply;
        EXPECT_EQ(ServiceGenerateEventHandler().handle(request, reply), -1);
        EXPECT_FALSE(reply.hasMember("event_id"));
    }
    EXPECT_TRUE(queue()->getWaitingEvents().empty());
}

TEST_F(GenerateEventTest, ARecoveryCarriesItsSourceAndPartitions) {
    uint64_t id = 0;
    const BackupRestoreEvent event = generate(
        R"({"event_type": "recovery", "task_id": 2, "task_name": "n", "task_uuid": "u", )"
        R"("restore_network": true, "encryption": false, "running_task_id": 88, )"
        R"("device_id": 9, "version_id": 4, "partition_map": {"disk0s2": {"size": 10}, "disk0s3": 1}})",
        id);
    EXPECT_EQ(event.event_type, EVENT_TYPE_RECOVERY);
    EXPECT_FALSE(event.encryption);
    EXPECT_EQ(event.running_task_id, 88u);
    EXPECT_EQ(event.device_id, 9u);
    EXPECT_EQ(event.version_id, 4);
    ASSERT_EQ(event.partition_map.size(), 2u);
    EXPECT_EQ(event.partition_map.at("disk0s2")["size"].asInteger(), 10u);
    std::list<BackupRestoreEvent> stored;
    ASSERT_EQ(SystemDB::getBackupRestoreEventList(stored), 0);
    EXPECT_TRUE(stored.empty()) << "a recovery of a server running task is not stored";
}

} // namespace
