/*
 * Tests how GetBaseSnapshotJob picks the base snapshot of a backup or cache-backup event from the
 * snapshot records in the system database. Each test adds records with addRecord, runs the job
 * once through runOnce on a context holding the event, and then checks the event the context holds
 * afterwards: base_snapshot_id, base_version_id and force_full_backup. A TailJob stands for the
 * next step, so its call count and the event it saw show whether the chain went on. Log text and
 * activity log entries are checked for the cases that refuse or force a full backup.
 */
#include "event-handlers/running-task/get_base_snapshot_job.h"

#include "event-handlers/running-task/tests/job_test_support.h"
#include "shared-struct/log_type.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

namespace {

using jobtest::TailJob;

// Task uuid of every event here; records of any other uuid must never be chosen.
const char kTask[] = "task-uuid-a";

class GetBaseSnapshotJobTest : public jobtest::JobDbTest {
protected:
    // Fixed id, task and name; only the type and the base version differ between tests. The task
    // name is what the activity log entry must carry.
    BackupRestoreEvent event(EventType type, int baseVersion) {
        BackupRestoreEvent e;
        e.id = 3;
        e.task_id = 11;
        e.task_uuid = kTask;
        e.task_name = "Daily Mac";
        e.event_type = type;
        e.base_version_id = baseVersion;
        return e;
    }
};

TEST_F(GetBaseSnapshotJobTest, BackupToTheServerBuildsOnTheBaseVersionsRecordUntilAFullIsDue) {
    struct Case {
        const char *name;
        int cbtCount;
        bool incremental;
    };
    // Every 20th backup after a full one is full again.
    const Case cases[] = {
        {"18 incrementals", 18, true},  {"19 incrementals", 19, false},
        {"20 incrementals", 20, true},  {"39 incrementals", 39, false},
        {"59 incrementals", 59, false}, {"none yet", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh database file per case restarts the ids and drops earlier cases' records, so
        // `base` always names this case's record.
        BackupRestoreEventList::getInstance()->clearAllEvents();
        SystemDB::destroy();
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file(std::string("case-") + c.name + ".db")));
        // A record of another task and one of another version, both "complete", that must be
        // passed over.
        addRecord("other-task", 6, "complete");
        addRecord(kTask, 5, "complete");
        const uint64_t base = addRecord(kTask, 6, "complete", c.cbtCount);
        // A later record of the same version is not the one taken.
        addRecord(kTask, 6, "complete");

        // Captures this component's messages so the forcing line can be searched for.
        vanetest::LogCapture log("running_task_backup=6\n");
        BackupRestoreEvent e = event(EVENT_TYPE_BACKUP, 6);
        // The tail's NOT_READY comes back from runOnce, so the job passes on the chain's result
        // unchanged, even when it forces a full backup.
        auto *tail = new TailJob(JOB_RESPONSE_NOT_READY);
        GetBaseSnapshotJob job(tail);
        EXPECT_EQ(JOB_RESPONSE_NOT_READY, runOnce(job, e));
        EXPECT_EQ(1, tail->calls);
        // A forced full backup clears both the snapshot and the version, and sets the flag
        // instead.
        EXPECT_EQ(c.incremental ? base : 0u, e.base_snapshot_id);
        EXPECT_EQ(c.incremental ? 6 : 0, e.base_version_id);
        EXPECT_EQ(!c.incremental, e.force_full_backup);
        // The next step sees the same.
        EXPECT_EQ(e.base_snapshot_id, tail->seen.base_snapshot_id);
        EXPECT_EQ(e.force_full_backup, tail->seen.force_full_backup);
        const std::string forced =
            "Forcing full backup after 20 cbt, last snapshot_id=" + std::to_string(base);
        // The forcing message names the record that would have been the base, with its id.
        EXPECT_EQ(!c.incremental, log.text().find(forced) != std::string::npos) << log.text();
    }
}

TEST_F(GetBaseSnapshotJobTest, BackupToTheServerWithoutAMatchingRecordBecomesFull) {
    // A record of version 0 with no status, and one of version 4; neither matches 9, and version 0
    // is not matched either.
    addRecord(kTask, 0, "");
    addRecord(kTask, 4, "complete");
    struct Case {
        const char *name;
        int baseVersion;
    };
    // A record the server never gave a version is no base for a full backup.
    const Case cases[] = {{"unknown version", 9}, {"full already decided", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackupRestoreEvent e = event(EVENT_TYPE_BACKUP, c.baseVersion);
        GetBaseSnapshotJob job(new TailJob);
        // No matching record is not an error: the job finishes with no base and leaves
        // force_full_backup unset.
        EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(job, e));
        EXPECT_EQ(0u, e.base_snapshot_id);
        EXPECT_EQ(0, e.base_version_id);
        EXPECT_FALSE(e.force_full_backup);
    }
}

TEST_F(GetBaseSnapshotJobTest, CacheBackupTakesTheNewestCompleteOrCachedRecord) {
    struct Case {
        const char *name;
        // Statuses are compared as exact strings, so "Complete" and "cached " do not count.
        std::vector<std::pair<int, std::string>> records; // version, status, in id order
        // The index into `records` of the one expected as the base.
        int expectedIndex;                                // -1: none fits
    };
    const Case cases[] = {
        {"newest cached", {{1, "complete"}, {2, "cached"}, {3, "partial_cached"}}, 1},
        {"newest complete", {{1, "cached"}, {2, "complete"}, {3, "error"}}, 1},
        {"only unfinished", {{1, "error"}, {2, "partial"}, {3, ""}, {4, "partial_cached"}}, -1},
        {"status must match exactly", {{1, "Complete"}, {2, "cached "}}, -1},
        {"no records", {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackupRestoreEventList::getInstance()->clearAllEvents();
        SystemDB::destroy();
        LogDB::destroy();
        // Fresh system and log databases per case, so the activity log holds only this case's
        // entry.
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file(std::string("cache-") + c.name + ".db")));
        ASSERT_EQ(0, LogDB::initialize(m_dir.file(std::string("log-") + c.name + ".db")));
        std::vector<uint64_t> ids;
        for (const auto &record : c.records)
            ids.push_back(addRecord(kTask, record.first, record.second));

        // Version -1 on the way in shows that a failed search leaves the version untouched.
        BackupRestoreEvent e = event(EVENT_TYPE_CACHE_BACKUP, -1);
        auto *tail = new TailJob;
        GetBaseSnapshotJob job(tail);
        const JobResponse result = runOnce(job, e);
        const auto logs = activityLogs();
        if (c.expectedIndex >= 0) {
            EXPECT_EQ(JOB_RESPONSE_FINISHED, result);
            EXPECT_EQ(1, tail->calls);
            EXPECT_EQ(ids[c.expectedIndex], e.base_snapshot_id);
            EXPECT_EQ(c.records[c.expectedIndex].first, e.base_version_id);
            EXPECT_TRUE(logs.empty());
        } else {
            // No fitting record stops the chain: a local error, no tail call, and one activity log
            // entry naming the task.
            EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, result);
            EXPECT_EQ(0, tail->calls);
            EXPECT_EQ(0u, e.base_snapshot_id);
            EXPECT_EQ(-1, e.base_version_id);
            ASSERT_EQ(1u, logs.size());
            EXPECT_EQ(vanenvk::LOG_PC_CACHE_BASE_SNAPSHOT_NOT_FOUND, logs.front().type);
            Json::Value params;
            ASSERT_TRUE(Json::Reader().parse(logs.front().event, params));
            EXPECT_EQ("Daily Mac", params["task_name"].asString());
        }
    }
}

TEST_F(GetBaseSnapshotJobTest, AChosenBaseIsKeptAndOtherTypesPassUnchanged) {
    addRecord(kTask, 6, "complete");
    vanetest::LogCapture log("running_task_backup=6\n");

    BackupRestoreEvent chosen = event(EVENT_TYPE_BACKUP, 6);
    // A base already set is kept: no database lookup is logged, and the version stays 6.
    chosen.base_snapshot_id = 77;
    GetBaseSnapshotJob keep(new TailJob);
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(keep, chosen));
    EXPECT_EQ(77u, chosen.base_snapshot_id);
    EXPECT_EQ(6, chosen.base_version_id);
    EXPECT_EQ(std::string::npos, log.text().find("Get base snapshot from DB"));

    // A cache upload is not handled; the job logs this and passes the event on unchanged.
    BackupRestoreEvent upload = event(EVENT_TYPE_CACHE_UPLOAD, 6);
    GetBaseSnapshotJob other(new TailJob);
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(other, upload));
    EXPECT_EQ(0u, upload.base_snapshot_id);
    EXPECT_EQ(6, upload.base_version_id);
    EXPECT_NE(std::string::npos, log.text().find("Not support event type"));
}

TEST_F(GetBaseSnapshotJobTest, AnUnreadableDatabaseFailsLocally) {
    // Without an open system database the lookup fails. The chain stops before the tail, and the
    // version is left as it came in.
    SystemDB::destroy();
    vanetest::LogCapture log("running_task_backup=6\n");
    BackupRestoreEvent e = event(EVENT_TYPE_BACKUP, 6);
    auto *tail = new TailJob;
    GetBaseSnapshotJob job(tail);
    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runOnce(job, e));
    EXPECT_EQ(0, tail->calls);
    EXPECT_EQ(6, e.base_version_id);
    EXPECT_NE(std::string::npos, log.text().find("Failed to get snapshot list"));
}

} // namespace
