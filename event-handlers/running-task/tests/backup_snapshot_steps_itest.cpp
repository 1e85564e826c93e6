// The steps between the registration and the transfer that need no Mac: the
// version's record, the pruning of older ones, what a rerun, a resumed run and
// a cached backup's upload find, the replay of a cached backup's logs, and the
// device description sent to the server double.
#include "event-handlers/running-task/prepare_snapshot_db_job.h"
#include "event-handlers/running-task/prepare_snapshot_job.h"
#include "event-handlers/running-task/prepare_statistics_data_job.h"
#include "event-handlers/running-task/rotate_snapshot_db_job.h"
#include "event-handlers/running-task/rotate_snapshot_job.h"
#include "event-handlers/running-task/tests/server_job_support.h"
#include "event-handlers/running-task/upload_device_spec_job.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jobtest::Entry;
using jobtest::TailJob;

// Task uuid shared by the event from backupEvent, by every record addVersion stores and by the
// rotation records, so that lookups by task find them together.
const char kStepsTask[] = "task-uuid-p";
constexpr uint64_t kStepsTaskId = 31;

// Fixture for driving one job of the running-task chain at a time. runOnce, addRecord,
// takeTaskLogs, localLogTypes, m_dir and m_server are called unqualified below; each test reads
// its results from those helpers.
class SnapshotStepsTest : public jobtest::ServerJobTest {
protected:
    // A scheduled backup of version 4 over base version 3, with running task 7005. Later checks
    // look for 7005 and for 4 and 3 in what the jobs write. base_snapshot_id and snapshot_id are
    // left at their defaults.
    static BackupRestoreEvent backupEvent(EventType type = EVENT_TYPE_BACKUP) {
        BackupRestoreEvent e;
        e.id = 12;
        e.running_task_id = 7005;
        e.task_id = kStepsTaskId;
        e.task_uuid = kStepsTask;
        e.task_name = "Studio Mac";
        e.event_type = type;
        e.version_id = 4;
        e.base_version_id = 3;
        e.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SCHEDULE;
        return e;
    }

    // A version record whose images hold the intervals (type, snapshot name).
    static uint64_t addVersion(const std::vector<std::pair<int, std::string>> &intervals,
                               const std::string &status = "") {
        // The status is stored as given; the cache-upload cases pass "cached" or "partial_cached"
        // here.
        SnapshotInfo record;
        record.task_id = kStepsTaskId;
        record.task_uuid = kStepsTask;
        record.status = status;
        DiskImage image;
        image.image_name = "C0_G0.img";
        // Aliases are numbered from 1 in interval order, so two intervals become "Volume 1" and
        // "Volume 2".
        int n = 0;
        for (const auto &entry : intervals) {
            DiskInterval interval;
            interval.type = entry.first;
            interval.snapshot_id = entry.second;
            interval.alias_name = "Volume " + std::to_string(++n);
            image.intervals.push_back(interval);
        }
        // With no intervals the record holds no disk image at all, not an empty one; the "record
        // without images" case relies on this.
        if (!intervals.empty())
            record.disk_images.push_back(image);
        uint64_t id = 0;
        // EXPECT rather than ASSERT because ASSERT cannot return a value. On failure the id stays
        // 0 and the test goes on.
        EXPECT_EQ(0, SystemDB::addSnapshot(record, id));
        return id;
    }
};

// PrepareSnapshotDBJob run twice on the same event. The first run sets e.snapshot_id to a new
// record, and the second finds it already set and adds nothing.
TEST_F(SnapshotStepsTest, TheFirstRunCreatesTheVersionRecordAndLaterRunsKeepIt) {
    BackupRestoreEvent e = backupEvent();
    e.base_snapshot_id = 9;
    auto *tail = new TailJob;
    PrepareSnapshotDBJob job(tail);
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(job, e));
    ASSERT_NE(0u, e.snapshot_id);
    SnapshotInfo record;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(e.snapshot_id, record));
    EXPECT_EQ(kStepsTaskId, record.task_id);
    EXPECT_EQ(kStepsTask, record.task_uuid);
    EXPECT_EQ(4, record.version_id);
    EXPECT_EQ(9u, record.base_snapshot_id);
    // The record's base_version_id is -1 even though the event carries 3; only base_snapshot_id is
    // copied from it.
    EXPECT_EQ(-1, record.base_version_id);
    EXPECT_EQ("", record.status);

    const uint64_t first = e.snapshot_id;
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(job, e));
    EXPECT_EQ(first, e.snapshot_id);
    std::vector<SnapshotInfo> all;
    ASSERT_EQ(0, SystemDB::getSnapshotList(kStepsTask, all));
    EXPECT_EQ(1u, all.size());
    // The tail is reached on each of the two runs, so the job passes control on whether it creates
    // the record or reuses it.
    EXPECT_EQ(2, tail->calls);
}

// Four records of this task at versions 1 to 4, with the third as base, plus one of another task
// at version 1.
TEST_F(SnapshotStepsTest, RecordsOlderThanTheBaseAreDroppedAndTheRestStay) {
    const uint64_t old1 = addRecord(kStepsTask, 1, "complete");
    const uint64_t old2 = addRecord(kStepsTask, 2, "complete");
    const uint64_t base = addRecord(kStepsTask, 3, "complete");
    const uint64_t newer = addRecord(kStepsTask, 4, "");
    const uint64_t otherTask = addRecord("another-task", 1, "complete");

    // Without a base nothing goes.
    BackupRestoreEvent e = backupEvent();
    // backupEvent leaves base_snapshot_id unset, and with it the record rotation removes none of
    // the four.
    RotateSnapshotDBJob none(new TailJob);
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(none, e));
    std::vector<SnapshotInfo> left;
    ASSERT_EQ(0, SystemDB::getSnapshotList(kStepsTask, left));
    EXPECT_EQ(4u, left.size());

    // Freeing the resources keeps every record (these hold no snapshot).
    e.base_snapshot_id = base;
    RotateSnapshotJob resources(new TailJob);
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(resources, e));
    ASSERT_EQ(0, SystemDB::getSnapshotList(kStepsTask, left));
    EXPECT_EQ(4u, left.size());

    auto *tail = new TailJob;
    RotateSnapshotDBJob records(tail);
    // With the base set, versions 1 and 2 go. The list keeps base then newer in that order. The
    // other task's version 1 stays although it is older than the base.
    EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(records, e));
    EXPECT_EQ(1, tail->calls);
    ASSERT_EQ(0, SystemDB::getSnapshotList(kStepsTask, left));
    std::vector<uint64_t> ids;
    for (const SnapshotInfo &record : left)
        ids.push_back(record.id);
    EXPECT_EQ((std::vector<uint64_t>{base, newer}), ids);
    SnapshotInfo kept;
    ASSERT_EQ(0, SystemDB::getSnapshotByID(otherTask, kept));
    EXPECT_EQ(otherTask, kept.id);
    (void)old1;
    (void)old2;
}

// Each case stores a version record, optionally removes it or marks the event as resumed, then
// runs PrepareSnapshotJob and checks the result, the context's status, the not-found logs and
// whether a start log was written.
TEST_F(SnapshotStepsTest, WhatTheSnapshotStepFindsOfAnEarlierRun) {
    struct Case {
        const char *name;
        EventType type;
        std::vector<std::pair<int, std::string>> intervals;
        std::string recordStatus;
        bool resumed;
        bool recordGone;
        JobResponse result;
        std::string status;  // the context's afterwards
        int notFoundLogs;    // 7021 entries
        std::string missing; // their "volume_name"
        bool startLog;
    };
    const std::vector<std::pair<int, std::string>> taken = {{1, "snap-a"}, {1, "snap-b"}};
    // The first interval is of type 4 with no snapshot name. The case table gives both the backup
    // and the partly cached upload the context status "partial" for it.
    const std::vector<std::pair<int, std::string>> oneFailed = {{4, ""}, {1, "snap-b"}};
    // Neither resumed failure has usable images: one record has none, the other is gone. Each
    // gives a local error and exactly one 7021 entry whose volume_name is empty. Only the two
    // cache uploads write a start log.
    const Case cases[] = {
        {"rerun after the snapshot", EVENT_TYPE_BACKUP, taken, "", false, false,
         JOB_RESPONSE_FINISHED, "", 0, "", false},
        {"resumed, snapshots recorded", EVENT_TYPE_BACKUP, taken, "", true, false,
         JOB_RESPONSE_FINISHED, "", 0, "", false},
        {"a volume whose snapshot failed", EVENT_TYPE_BACKUP, oneFailed, "", false, false,
         JOB_RESPONSE_FINISHED, "partial", 0, "", false},
        {"resumed, record without images",
         EVENT_TYPE_BACKUP,
         {},
         "",
         true,
         false,
         JOB_RESPONSE_LOCAL_ERROR,
         "",
         1,
         "",
         false},
        {"resumed, record gone", EVENT_TYPE_BACKUP, taken, "", true, true, JOB_RESPONSE_LOCAL_ERROR,
         "", 1, "", false},
        {"upload of a partly cached backup", EVENT_TYPE_CACHE_UPLOAD, oneFailed, "partial_cached",
         false, false, JOB_RESPONSE_FINISHED, "partial", 0, "", true},
        {"upload of a cached backup", EVENT_TYPE_CACHE_UPLOAD, taken, "cached", false, false,
         JOB_RESPONSE_FINISHED, "", 0, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log database per case, named after it, so a start log from an earlier case
        // cannot make localLogTypes report one here.
        LogDB::destroy();
        ASSERT_EQ(0, LogDB::initialize(m_dir.file(std::string("log-") + c.name + ".db")));
        // Drains entries queued before this case so the loop below counts only this job's.
        takeTaskLogs();
        BackupRestoreEvent e = backupEvent(c.type);
        e.snapshot_id = addVersion(c.intervals, c.recordStatus);
        if (c.recordGone) {
            ASSERT_EQ(0, SystemDB::removeSnapshot(e.snapshot_id));
        }
        // Any non-empty resume_info marks the run as resumed; the image list inside is empty.
        if (c.resumed)
            e.resume_info = "{\"images\": []}";
        auto *tail = new TailJob;
        PrepareSnapshotJob job(tail);
        BackupContext context;
        context.setEventInfo(e);
        // handle is called on a context of the test's own, rather than through runOnce, so its
        // status and snapshot info can be read afterwards.
        EXPECT_EQ(c.result, job.handle(&context));
        EXPECT_EQ(c.result == JOB_RESPONSE_FINISHED ? 1 : 0, tail->calls);
        // The context's status is not checked for failures that name no status.
        if (c.result == JOB_RESPONSE_FINISHED || !c.status.empty()) {
            EXPECT_EQ(c.status, context.getStatus());
        }
        int notFound = 0;
        for (const Entry &log : takeTaskLogs()) {
            // In no case does the job log a device-spec collection, which the message ties to
            // taking a new snapshot.
            EXPECT_NE(vanenvk::LOG_PC_COLLECT_DEVICE_SPEC, log.first) << "a new snapshot";
            if (log.first == vanenvk::LOG_PC_SNAPSHOT_NOT_FOUND) {
                ++notFound;
                EXPECT_EQ(c.missing, log.second["volume_name"].asString());
            }
        }
        EXPECT_EQ(c.notFoundLogs, notFound);
        const std::vector<int> local = localLogTypes();
        const bool started =
            std::find(local.begin(), local.end(), vanenvk::LOG_TASK_START) != local.end();
        EXPECT_EQ(c.startLog, started);
        if (c.result != JOB_RESPONSE_FINISHED)
            continue;
        // The snapshots are reached by their names on this platform.
        const SnapshotInfo found = context.getSnapshotInfo();
        ASSERT_EQ(1u, found.disk_images.size());
        // The second interval's path becomes its snapshot name "snap-b" for a backup. For a cache
        // upload it stays empty.
        EXPECT_EQ(c.type == EVENT_TYPE_CACHE_UPLOAD ? "" : "snap-b",
                  found.disk_images[0].intervals[1].path);
        if (c.type == EVENT_TYPE_CACHE_UPLOAD) {
            SnapshotInfo stored;
            // The stored record of a cache upload now carries the event's version 4 and base
            // version 3, which addVersion never set.
            ASSERT_EQ(0, SystemDB::getSnapshotByID(e.snapshot_id, stored));
            EXPECT_EQ(4, stored.version_id);
            EXPECT_EQ(3, stored.base_version_id);
        }
    }
}

// No addVersion call, so e.snapshot_id keeps its default; the job fails locally and never reaches
// the tail.
TEST_F(SnapshotStepsTest, AStartWithoutASnapshotIdFails) {
    BackupRestoreEvent e = backupEvent();
    auto *tail = new TailJob;
    PrepareSnapshotJob job(tail);
    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runOnce(job, e));
    EXPECT_EQ(0, tail->calls);
}

TEST_F(SnapshotStepsTest, TheStartLogNamesTheTriggerAndTriggerFiveWritesNone) {
    struct Case {
        vanenvk::AgentTaskTriggerType trigger;
        std::vector<int> types;
    };
    const Case cases[] = {
        {vanenvk::AGENT_TASK_TRIGGER_SCHEDULE, {vanenvk::LOG_TASK_START}},
        {vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT, {vanenvk::LOG_TASK_START_BY_EVENT}},
        {vanenvk::AgentTaskTriggerType(5), {}},
    };
    // A schedule writes LOG_TASK_START and a system event writes LOG_TASK_START_BY_EVENT. Trigger
    // value 5 writes no local log.
    for (const Case &c : cases) {
        LogDB::destroy();
        // A separate log database per trigger, named by its number, so each case's localLogTypes
        // sees only its own start log.
        ASSERT_EQ(0, LogDB::initialize(m_dir.file("start-" + std::to_string(c.trigger) + ".db")));
        BackupRestoreEvent e = backupEvent();
        e.trigger_type = c.trigger;
        insertTaskStartLog(e);
        EXPECT_EQ(c.types, localLogTypes()) << c.trigger;
        if (!c.types.empty()) {
            // The first activity log's event is JSON carrying the task name and the trigger as an
            // integer.
            const Json::Value args = jobtest::parsed(activityLogs().front().event);
            EXPECT_EQ("Studio Mac", args["task_name"].asString());
            EXPECT_EQ(static_cast<int>(c.trigger), args["trigger_type"].asInt());
        }
    }
}

TEST_F(SnapshotStepsTest, ACachedBackupsLogsAreQueuedUnderTheUploadsEvent) {
    SnapshotInfo record;
    record.id = 77;
    LogData kept;
    kept.type = vanenvk::LogType(7012);
    kept.event = "{\"id\": 1, \"running_task_id\": 2, \"volume_name\": \"Data\"}";
    LogData broken;
    broken.type = vanenvk::LogType(7013);
    // Not JSON, so this entry is dropped; only the 7012 entry is queued.
    broken.event = "{not json";
    record.cached_file_log = {kept, broken};
    // The pairs appear to be (time, size): read keeps time 5 and write keeps size 8192, as the
    // checks at the end read them.
    record.cached_file_performance_data.performance_data["read"] = {5, 4096};
    record.cached_file_performance_data.performance_data["write"] = {6, 8192};
    BackupDataManager::getInstance()->getRunningTaskPerformanceData();

    BackupContext context;
    BackupRestoreEvent e = backupEvent(EVENT_TYPE_CACHE_UPLOAD);
    // 0x100000005 is 2^32 + 5. Cut to 32 bits it becomes 5, the id the queued entry is expected to
    // carry.
    e.id = 0x100000005ULL;
    context.setEventInfo(e);
    context.setSnapshotInfo(record);
    auto *tail = new TailJob;
    PrepareStatisticsDataJob job(tail);
    EXPECT_EQ(JOB_RESPONSE_FINISHED, job.handle(&context));
    EXPECT_EQ(1, tail->calls);

    const std::vector<Entry> queued = takeTaskLogs();
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(7012, queued[0].first);
    // Stamped as 32-bit numbers, as the server reads them.
    EXPECT_EQ(5, queued[0].second["id"].asInt());
    // The cached entry's own running_task_id 2 is replaced by the event's 7005, and volume_name
    // passes through unchanged.
    EXPECT_EQ(7005, queued[0].second["running_task_id"].asInt());
    EXPECT_EQ("Data", queued[0].second["volume_name"].asString());

    const RunningTaskPerformanceData counters =
        BackupDataManager::getInstance()->getRunningTaskPerformanceData();
    // After the job the manager holds exactly the two counters from the cached record.
    ASSERT_EQ(2u, counters.performance_data.size());
    EXPECT_EQ(8192u, counters.performance_data.at("write").size);
    EXPECT_EQ(5u, counters.performance_data.at("read").time);
}

// UploadDeviceSpecJob against server replies given per case. Only the accepted case stores a
// description and logs 7009 then 7010. Refusals and an unreachable server end without reaching the
// tail, and a resumed run sends and logs nothing yet finishes.
TEST_F(SnapshotStepsTest, TheDeviceDescriptionIsSentOnceAndRefusalsAnsweredByKind) {
    struct Case {
        const char *name;
        std::vector<vanetest::ServerDouble::Reply> replies;
        bool serverDown;
        bool resumed;
        JobResponse result;
        std::vector<int> logs;
        // How many descriptions the server double holds after the case, compared with the count
        // before it.
        size_t stored;
    };
    const Case cases[] = {
        {"accepted", {}, false, false, JOB_RESPONSE_FINISHED, {7009, 7010}, 1},
        {"not registered yet",
         {refusal(8197)},
         false,
         false,
         JOB_RESPONSE_SERVER_UNREACHABLE,
         {7009},
         0},
        {"refused", {refusal(8196)}, false, false, JOB_RESPONSE_SERVER_ERROR, {7009, 7011}, 0},
        {"busy on every try",
         {refusal(20480), refusal(24576), refusal(20480)},
         false,
         false,
         JOB_RESPONSE_SERVER_ERROR,
         {7009, 7011},
         0},
        {"unreachable", {}, true, false, JOB_RESPONSE_SERVER_UNREACHABLE, {7009}, 0},
        {"resumed", {}, false, true, JOB_RESPONSE_FINISHED, {}, 0},
    };
    // One record shared by all cases. Its id is 5, it has app-aware off, and it holds one image;
    // the stored description is compared with its toDeviceSpecString.
    SnapshotInfo record;
    record.id = 5;
    record.enable_app_aware = false;
    record.device_spec.cpu_number = 8;
    record.device_spec.memory_size = 16384;
    DeviceSpec::Image image;
    image.image_name = "C0_G0.img";
    image.length = 1234;
    record.device_spec.images.push_back(image);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The server double keeps descriptions across cases, so each case checks growth from this
        // count.
        const size_t before = m_server.deviceSpecs().size();
        m_server.setReplySequence("backup/update_device_spec", c.replies);
        // A server put down here is brought back at the end of the case so that later cases reach
        // it.
        if (c.serverDown)
            m_server.goDown();
        // Discards entries left from the previous case.
        takeTaskLogs();
        BackupRestoreEvent e = backupEvent();
        if (c.resumed)
            e.resume_info = "{\"images\": []}";
        BackupContext context;
        context.setEventInfo(e);
        context.setSnapshotInfo(record);
        auto *tail = new TailJob;
        UploadDeviceSpecJob job(tail);
        EXPECT_EQ(c.result, job.handle(&context));
        EXPECT_EQ(c.result == JOB_RESPONSE_FINISHED ? 1 : 0, tail->calls);
        std::vector<int> types;
        for (const Entry &log : takeTaskLogs())
            types.push_back(log.first);
        EXPECT_EQ(c.logs, types);
        const std::vector<PObject> stored = m_server.deviceSpecs();
        ASSERT_EQ(before + c.stored, stored.size());
        if (c.stored > 0) {
            const PObject &sent = stored.back();
            const PObject::buffer_type &description = sent["snapshot_info"].asBuffer();
            EXPECT_EQ(record.toDeviceSpecString(), std::string(description.data, description.size));
            // Only the non-resumed accepted case stores a description, so resume is always false
            // here.
            EXPECT_FALSE(sent["resume"].asBool());
            EXPECT_FALSE(sent["enable_app_aware"].asBool());
            EXPECT_EQ(7005u, sent["running_task_id"].asUInt64());
        }
        if (c.serverDown)
            m_server.comeBack();
    }
}

} // namespace
