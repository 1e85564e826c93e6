#pragma once

// A system database and an activity log of the test's own, and a last step
// that records what reached it.

#include "event-handlers/running-task/job.h"
#include "log/log-db.h"
#include "service/backup_restore_event_list.h"
#include "shared-struct/log-db-data.h"
#include "system-db/backup_context.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

namespace jobtest {

// Stands for the rest of the chain.
class TailJob : public Job {
public:
    explicit TailJob(JobResponse result = JOB_RESPONSE_FINISHED) : m_result(result) {}
    JobResponse handle(BackupContext *context) override {
        ++calls;
        seen = context->getEventInfo();
        return m_result;
    }
    int calls = 0;
    BackupRestoreEvent seen;

private:
    JobResponse m_result;
};

class JobDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file("system.db")));
        ASSERT_EQ(0, LogDB::initialize(m_dir.file("log.db")));
        BackupRestoreEventList::getInstance()->clearAllEvents();
    }
    void TearDown() override {
        BackupRestoreEventList::getInstance()->clearAllEvents();
        LogDB::destroy();
        SystemDB::destroy();
    }

    static uint64_t addRecord(const std::string &taskUuid, int version, const std::string &status,
                              int cbtCount = 0) {
        SnapshotInfo record;
        record.task_uuid = taskUuid;
        record.version_id = version;
        record.status = status;
        record.cbt_version_count = cbtCount;
        uint64_t id = 0;
        EXPECT_EQ(0, SystemDB::addSnapshot(record, id));
        return id;
    }

    static std::list<LogData> activityLogs() {
        std::list<LogData> logs;
        LogDB::dumpLogs(logs, 0, -1);
        return logs;
    }

    // Runs `job` (whose last step is `tail`) once on a context holding `event`;
    // `event` becomes what the context holds afterwards.
    static JobResponse runOnce(Job &job, BackupRestoreEvent &event) {
        BackupContext context;
        context.setEventInfo(event);
        const JobResponse result = job.handle(&context);
        event = context.getEventInfo();
        return result;
    }

    vanetest::TempDir m_dir;
};

} // namespace jobtest
