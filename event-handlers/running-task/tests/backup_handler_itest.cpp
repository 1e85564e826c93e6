// The backup handler around a scripted chain: what each chain result and
// completion answer of the server double make of the event, the snapshot
// record, the activity log and the back-off of continuous backups.
#include "event-handlers/running-task/backup_handler.h"
#include "event-handlers/running-task/tests/server_job_support.h"

#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "service/backup_restore_event_list.h"
#include "shared-struct/log_type.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using vanetest::ServerDouble;

// One task id and uuid tie together the task info, the events, the snapshot records and the
// back-off entries.
constexpr uint64_t kHandlerTaskId = 31;
const char kHandlerTaskUuid[] = "task-uuid-h";

class BackupHandlerTest : public jobtest::ServerJobTest {
protected:
    void SetUp() override {
        jobtest::ServerJobTest::SetUp();
        setTask(false, 1);
    }
    void TearDown() override {
        // The window denial is singleton state, so it is cleared here, even for tests that never
        // set it.
        BackupDataManager::getInstance()->setTaskDeniedByBackupWindow(kHandlerTaskId, false);
        jobtest::ServerJobTest::TearDown();
    }

    // Replaces every task info with a single task. `continuous` selects schedule_setting_type 4
    // instead of 1, and the back-off test relies on that to tell the two kinds apart.
    void setTask(bool continuous, int backupType) {
        TaskInfo task;
        task.id = kHandlerTaskId;
        task.task_uuid = kHandlerTaskUuid;
        task.name = "Mac";
        task.backup_type = backupType;
        task.cached_enabled = true;
        task.sched_content =
            continuous ? R"({"schedule_setting_type": 4})" : R"({"schedule_setting_type": 1})";
        BackupDataManager::getInstance()->updateAllTaskInfos({task});
    }

    // The snapshot id comes from addRecord, which is called anew for each event, so each case
    // checks its own record.
    BackupRestoreEvent event(EventType type = EVENT_TYPE_BACKUP) {
        BackupRestoreEvent e;
        e.id = 5;
        e.event_type = type;
        e.task_id = kHandlerTaskId;
        e.task_uuid = kHandlerTaskUuid;
        e.task_name = "Mac";
        e.running_task_id = 7001;
        e.result_id = 9001;
        e.snapshot_id = addRecord(kHandlerTaskUuid, 3, "");
        return e;
    }

    // A failed lookup is only an expectation and returns a default record.
    static SnapshotInfo record(uint64_t id) {
        SnapshotInfo info;
        EXPECT_EQ(0, SystemDB::getSnapshotByID(id, info));
        return info;
    }

    // The completion reports the server received, oldest first.
    std::vector<PObject> completions() const {
        // Keeps only backup/check_complete requests from the server double's journal, in the order
        // they were received.
        std::vector<PObject> out;
        for (const ServerDouble::Received &r : m_server.journal()) {
            if (r.request["action"].asString() == "backup" &&
                r.request["subaction"].asString() == "check_complete") {
                out.push_back(r.request);
            }
        }
        return out;
    }

    // Runs one event through a handler whose chain answers `response`, with
    // the snapshot record of the event in the context as the chain leaves it.
    EventAction run(BackupRestoreEvent &e, JobResponse response, bool *chainRan = nullptr) {
        // The id is captured before the handler runs, so the lambda reloads the record this event
        // began with.
        const uint64_t id = e.snapshot_id;
        // The lambda stands in for the whole chain: it marks that it ran, puts the stored record
        // into the context and returns the scripted response.
        BackupHandler handler([&](BackupContext *context) {
            if (chainRan != nullptr) {
                *chainRan = true;
            }
            context->setSnapshotInfo(record(id));
            return response;
        });
        return handler.handle(e);
    }

    // Wall time of the fake clock in whole seconds, the unit used by the disconnect times and
    // next_enable_time.
    static uint32_t nowSeconds() {
        return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                            macsim::clock().wallNow().time_since_epoch())
                            .count());
    }
};

TEST_F(BackupHandlerTest, ChainResultsAndTheServersVerdictDecideWhatBecomesOfTheEvent) {
    struct Case {
        const char *what;
        JobResponse response;
        // Empty: no scripted completion answer; "down": the server is down.
        std::string verdict;
        // A non-zero code makes the server answer check_complete with that error, and it takes
        // priority over verdict.
        int errorCode;
        EventAction action;
        // The status the completion report carried; empty: none was sent.
        std::string reported;
        std::string recordStatus;
        // 0: no new local log is expected.
        int localLog;
    };
    // For example, "finished, partial" reports "complete", the server answers "partial" and the
    // record becomes "partial". With kCompletionBusy the report is still sent, but the record
    // stays empty and the event is retried.
    const Case cases[] = {
        {"finished, complete", JOB_RESPONSE_FINISHED, "complete", 0, EVENT_ACTION_DONE, "complete",
         "complete", vanenvk::LOG_TASK_FINISH},
        {"finished, partial", JOB_RESPONSE_FINISHED, "partial", 0, EVENT_ACTION_DONE, "complete",
         "partial", vanenvk::LOG_TASK_PARTIAL_SUCCESS},
        {"server error", JOB_RESPONSE_SERVER_ERROR, "error", 0, EVENT_ACTION_DONE, "error", "error",
         vanenvk::LOG_TASK_ERROR},
        {"local error", JOB_RESPONSE_LOCAL_ERROR, "error", 0, EVENT_ACTION_DONE, "error", "error",
         vanenvk::LOG_TASK_ERROR},
        {"not ready", JOB_RESPONSE_NOT_READY, "", 0, EVENT_ACTION_RETRY_LATER, "", "", 0},
        {"server busy", JOB_RESPONSE_SERVER_BUSY, "", 0, EVENT_ACTION_RETRY_LATER, "", "", 0},
        {"aborted", JOB_RESPONSE_SERVICE_ABORT, "", 0, EVENT_ACTION_RETRY_LATER, "", "", 0},
        {"retry soon", JOB_RESPONSE_RETRY_SOON, "", 0, EVENT_ACTION_RETRY, "", "", 0},
        {"run gone", JOB_RESPONSE_RUN_GONE, "", 0, EVENT_ACTION_DONE, "", "", 0},
        {"link lost", JOB_RESPONSE_SERVER_UNREACHABLE, "", 0, EVENT_ACTION_DISCONNECTED, "", "", 0},
        {"verdict not ready (-48)", JOB_RESPONSE_FINISHED, "", ServerDouble::kCompletionBusy,
         EVENT_ACTION_RETRY, "complete", "", 0},
        {"verdict refused", JOB_RESPONSE_FINISHED, "", 1234, EVENT_ACTION_DONE, "complete", "error",
         vanenvk::LOG_TASK_ERROR},
        {"verdict lost (-2/-3)", JOB_RESPONSE_FINISHED, "down", 0, EVENT_ACTION_DISCONNECTED, "",
         "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.errorCode != 0) {
            ServerDouble::Reply refused;
            refused.answer = ServerDouble::errorAnswer(c.errorCode, "refused");
            m_server.setReply("backup/check_complete", refused);
        } else if (!c.verdict.empty() && c.verdict != "down") {
            m_server.setReply("backup/check_complete", ServerDouble::completionStatus(c.verdict));
        }
        if (c.verdict == "down") {
            m_server.goDown();
        }
        // Every case starts connected, so the disconnected check below reflects only this case.
        BackupDataManager::getInstance()->setDisconnected(false);
        // Baselines are taken before the run, since reports and logs pile up across cases.
        const size_t before = completions().size();
        const std::vector<int> logsBefore = localLogTypes();
        BackupRestoreEvent e = event();
        bool chainRan = false;
        // In every case the chain runs; the table varies only what comes after it.
        EXPECT_EQ(run(e, c.response, &chainRan), c.action);
        EXPECT_TRUE(chainRan);
        const std::vector<PObject> sent = completions();
        if (c.reported.empty()) {
            EXPECT_EQ(sent.size(), before);
        } else {
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back()["status"].asString(), c.reported);
            // The report carries the ids of the event, 7001 and 9001.
            EXPECT_EQ(sent.back()["running_task_id"].asUInt64(), 7001u);
            EXPECT_EQ(sent.back()["result_id"].asUInt64(), 9001u);
        }
        EXPECT_EQ(record(e.snapshot_id).status, c.recordStatus);
        const std::vector<int> logs = localLogTypes();
        // At most one new local log per case, and it must be of the listed type.
        ASSERT_EQ(logs.size(), logsBefore.size() + (c.localLog != 0 ? 1 : 0));
        if (c.localLog != 0) {
            EXPECT_EQ(std::count(logs.begin(), logs.end(), c.localLog),
                      std::count(logsBefore.begin(), logsBefore.end(), c.localLog) + 1);
        }
        // Only a lost link marks the service disconnected and stamps the event's disconnect start.
        const bool lost = c.action == EVENT_ACTION_DISCONNECTED;
        EXPECT_EQ(BackupDataManager::getInstance()->isDisconnected(), lost);
        EXPECT_EQ(e.disconnect_start_time != 0, lost);
        // The server is restored and the scripted reply cleared, so the next case starts from the
        // default answer.
        if (c.verdict == "down") {
            m_server.comeBack();
        }
        m_server.setReply("backup/check_complete", ServerDouble::Reply());
    }
}

// A link lost for longer than the event allows: the chain does not run and
// the server is told the backup is cancelled.
TEST_F(BackupHandlerTest, ALinkLostTooLongCancelsWithoutRunningTheChain) {
    m_server.setReply("backup/check_complete", ServerDouble::completionStatus("cancel"));
    BackupRestoreEvent e = event();
    // 61 seconds lost against a 60-second timeout is too long. At 30 seconds, further down, the
    // chain runs.
    e.disconnect_timeout = 60;
    e.disconnect_start_time = nowSeconds() - 61;
    bool chainRan = false;
    EXPECT_EQ(run(e, JOB_RESPONSE_FINISHED, &chainRan), EVENT_ACTION_DONE);
    EXPECT_FALSE(chainRan);
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_EQ(completions()[0]["status"].asString(), "cancel");
    EXPECT_EQ(record(e.snapshot_id).status, "cancel");
    EXPECT_EQ(localLogTypes(), std::vector<int>{vanenvk::LOG_TASK_CANCEL});

    // Not yet too long: the chain runs.
    e = event();
    e.disconnect_timeout = 60;
    e.disconnect_start_time = nowSeconds() - 30;
    EXPECT_EQ(run(e, JOB_RESPONSE_RETRY_SOON, &chainRan), EVENT_ACTION_RETRY);
    EXPECT_TRUE(chainRan);
}

TEST_F(BackupHandlerTest, ACheckPointBackupThatCompletesWritesNoFinishedLog) {
    m_server.setReply("backup/check_complete", ServerDouble::completionStatus("complete"));
    BackupRestoreEvent e = event();
    // A check-point backup completes its record but writes no finished log, and sets the backup
    // type to check point.
    e.check_point_backup = true;
    EXPECT_EQ(run(e, JOB_RESPONSE_FINISHED), EVENT_ACTION_DONE);
    EXPECT_EQ(record(e.snapshot_id).status, "complete");
    EXPECT_TRUE(localLogTypes().empty());
    EXPECT_EQ(BackupDataManager::getInstance()->getBakType(), BAKTYPE_CHECK_POINT);
}

// An upload of a cached backup that the server calls failed or cancelled
// keeps its status, and loses its version so that it is uploaded anew.
TEST_F(BackupHandlerTest, ACachedUploadTheServerRefusesKeepsItsStatusAndLosesItsVersion) {
    // Both refusals leave status "cached" but reset version_id to 0 and base_version_id to -1.
    for (const char *verdict : {"error", "cancel"}) {
        SCOPED_TRACE(verdict);
        m_server.setReply("backup/check_complete", ServerDouble::completionStatus(verdict));
        BackupRestoreEvent e = event(EVENT_TYPE_CACHE_UPLOAD);
        SnapshotInfo cached = record(e.snapshot_id);
        cached.status = "cached";
        // A set base version, so that its loss to -1 shows.
        cached.base_version_id = 2;
        ASSERT_EQ(0, SystemDB::updateSnapshot(cached));
        EXPECT_EQ(run(e, JOB_RESPONSE_FINISHED), EVENT_ACTION_DONE);
        const SnapshotInfo after = record(e.snapshot_id);
        EXPECT_EQ(after.status, "cached");
        EXPECT_EQ(after.version_id, 0);
        EXPECT_EQ(after.base_version_id, -1);
    }
}

TEST_F(BackupHandlerTest, TheBackupWindowParksOrCancelsByTheTasksKind) {
    // Type 2 is parked by the window; type 1 is cancelled and reported to the server.
    for (int backupType : {2, 1}) {
        SCOPED_TRACE(backupType);
        setTask(false, backupType);
        m_server.setReply("backup/check_complete", ServerDouble::completionStatus("complete"));
        BackupRestoreEvent e = event();
        BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
        queue->clearAllEvents();
        // The event goes through the queue, and getNextEvent writes the dequeued event back into
        // e.
        queue->addEvent(e);
        ASSERT_TRUE(queue->getNextEvent(e));
        BackupDataManager::getInstance()->setTaskDeniedByBackupWindow(kHandlerTaskId, true);
        std::list<LogData> uploads;
        UploadLogManager::getInstance()->getUploadActivityLog(uploads);
        const size_t before = completions().size();

        const EventAction action = run(e, JOB_RESPONSE_FINISHED);
        // The list is emptied and read again, so back() is the latest activity log after the run.
        uploads.clear();
        UploadLogManager::getInstance()->getUploadActivityLog(uploads);
        ASSERT_FALSE(uploads.empty());
        if (backupType == 2) {
            EXPECT_EQ(action, EVENT_ACTION_PARK);
            EXPECT_EQ(uploads.back().type, vanenvk::LOG_TASK_PAUSED_BY_BACKUP_WINDOW);
            ServiceStatus status = 0;
            PObject content;
            BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_SERVICE,
                                                             status, content);
            EXPECT_EQ(status, SERVICE_STATUS_WINDOW_DENIED);
            // A parked event sends no completion report.
            EXPECT_EQ(completions().size(), before);
        } else {
            EXPECT_EQ(action, EVENT_ACTION_DONE);
            EXPECT_EQ(uploads.back().type, vanenvk::LOG_TASK_CANCELLED_BY_BACKUP_WINDOW);
            EXPECT_EQ(completions().size(), before + 1);
        }
        BackupDataManager::getInstance()->setTaskDeniedByBackupWindow(kHandlerTaskId, false);
        queue->clearAllEvents();
    }
}

// Continuous backups back off after each failure: 2^(failures + 6) seconds,
// at most an hour; a success resets the count.
TEST_F(BackupHandlerTest, ContinuousBackupsBackOffExponentiallyUpToAnHour) {
    setTask(true, 1);
    struct Case {
        uint32_t failCount;
        JobResponse response;
        uint32_t nextCount;
        uint32_t delay;
    };
    // The delay comes from the count before the failure: 0 gives 2^6 = 64, 5 gives 2^11 = 2048,
    // and 6 gives 2^12 = 4096, capped at 3600. A success or a task timeout resets the count to 0
    // and the time to 0.
    const Case cases[] = {
        {0, JOB_RESPONSE_LOCAL_ERROR, 1, 64},     {1, JOB_RESPONSE_SERVER_ERROR, 2, 128},
        {5, JOB_RESPONSE_LOCAL_ERROR, 6, 2048},   {6, JOB_RESPONSE_LOCAL_ERROR, 7, 3600},
        {20, JOB_RESPONSE_LOCAL_ERROR, 21, 3600}, {4, JOB_RESPONSE_FINISHED, 0, 0},
        {4, JOB_RESPONSE_TASK_TIMEOUT, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failCount);
        // Each case seeds its own count, with next_enable_time 0.
        BackupDataManager::getInstance()->insertContinuousFallBackInfo(
            kHandlerTaskId, ContinuousFallBackInfo{c.failCount, 0});
        BackupHandler handler;
        ASSERT_EQ(0, handler.context()->setEventInfo(event()));
        handler.handleContinuousFallBackInfo(c.response);
        ContinuousFallBackInfo info;
        ASSERT_EQ(
            0, BackupDataManager::getInstance()->getContinuousFallBackInfo(kHandlerTaskId, info));
        EXPECT_EQ(info.fail_count, c.nextCount);
        // The fake clock keeps now fixed between the handler and this check, so the exact sum can
        // be compared.
        EXPECT_EQ(info.next_enable_time, c.delay == 0 ? 0 : nowSeconds() + c.delay);
    }
    // A task that is not continuous never backs off.
    setTask(false, 1);
    BackupHandler handler;
    ASSERT_EQ(0, handler.context()->setEventInfo(event()));
    handler.handleContinuousFallBackInfo(JOB_RESPONSE_LOCAL_ERROR);
    ContinuousFallBackInfo info;
    ASSERT_EQ(0, BackupDataManager::getInstance()->getContinuousFallBackInfo(kHandlerTaskId, info));
    EXPECT_EQ(info.fail_count, 0u);
}

// Events that cannot start are reported failed; the server learns "error".
TEST_F(BackupHandlerTest, EventsThatCannotStartEndAsErrors) {
    m_server.setReply("backup/check_complete", ServerDouble::completionStatus("error"));
    struct Case {
        const char *what;
        EventType type;
        bool cacheEnabled;
    };
    for (const Case &c : {Case{"cache disabled", EVENT_TYPE_CACHE_UPLOAD, false},
                          Case{"no room in the cache", EVENT_TYPE_CACHE_BACKUP, true}}) {
        SCOPED_TRACE(c.what);
        TaskInfo task;
        task.id = kHandlerTaskId;
        task.task_uuid = kHandlerTaskUuid;
        task.cached_enabled = c.cacheEnabled;
        BackupDataManager::getInstance()->updateAllTaskInfos({task});
        const size_t before = completions().size();
        // The status is set to idle first, so the test can show a dropped event leaves it
        // unchanged.
        BackupDataManager::getInstance()->setServiceData(BackupDataManager::TYPE_SERVICE,
                                                         SERVICE_STATUS_IDLE, PObject());
        BackupRestoreEvent e = event(c.type);
        bool chainRan = false;
        EXPECT_EQ(run(e, JOB_RESPONSE_FINISHED, &chainRan), EVENT_ACTION_DONE);
        // Neither event gets as far as the chain.
        EXPECT_FALSE(chainRan);
        ServiceStatus status = 0;
        PObject content;
        BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_SERVICE, status,
                                                         content);
        EXPECT_EQ(status, SERVICE_STATUS_IDLE) << "a dropped event leaves the status as it was";
        ASSERT_EQ(completions().size(), before + 1);
        EXPECT_EQ(completions().back()["status"].asString(), "error");
    }
}

} // namespace

namespace {

// disk_end is 5 × 65536 + 1 = 327681 bytes, which reaches into a sixth 64 KiB block, so its map
// needs six bits in a single byte.
DiskImage imageOf(const std::vector<std::pair<std::string, std::string>> &volumes) {
    DiskImage image;
    image.image_name = "C_G.img";
    image.need_upload = true;
    for (const auto &volume : volumes) {
        DiskInterval interval;
        interval.volume_name = volume.first;
        interval.snapshot_id = volume.second;
        interval.type = 1;
        interval.disk_end = 5 * 65536 + 1;
        image.intervals.push_back(interval);
    }
    return image;
}

// A stored snapshot record with one image; a failed add is only an expectation and returns id 0.
uint64_t addVersion(const std::string &taskUuid, uint64_t base, const DiskImage &image) {
    SnapshotInfo info;
    info.task_uuid = taskUuid;
    info.base_snapshot_id = base;
    info.disk_images.push_back(image);
    uint64_t id = 0;
    EXPECT_EQ(0, SystemDB::addSnapshot(info, id));
    return id;
}

// After a backup into the cache each volume's change map is written against
// its own base; while nothing tells which blocks changed, the map marks them
// all, never none.
TEST_F(BackupHandlerTest, ChangeMapsOfACachedBackupMarkEveryBlockAgainstEachVolumesOwnBase) {
    // Points HALCYRA_ROOT at the test directory and creates the data directory below it, where the
    // change maps are written.
    vanetest::ScopedEnv root("HALCYRA_ROOT", m_dir.path());
    ASSERT_EQ(0, FSMKDirP(m_dir.path() + "/Library/Norvane/Halcyra/data"));
    const uint64_t base = addVersion(kHandlerTaskUuid, 0, imageOf({{"V1", "a1"}, {"V2", "a2"}}));
    // A later version of V1 alone, whose change map leads on from the base.
    const uint64_t middle = addVersion(kHandlerTaskUuid, base, imageOf({{"V1", "b1"}}));
    const std::string chainFile = m_dir.file("chain.cbt");
    // The middle link's map has only its first block marked. The current maps must still mark
    // every block.
    vanetest::writeFile(chainFile, std::string(1, '\x01'));
    CbtInfo link;
    link.snapshot_id = middle;
    link.base_snapshot_id = base;
    link.task_uuid = kHandlerTaskUuid;
    link.volume_name = "V1";
    link.block_size = 65536;
    link.path = chainFile;
    ASSERT_EQ(0, SystemDB::addCbtFile({link}));

    SnapshotInfo current;
    // The stored row and the in-context record have the same images; SaveCbtFile reads the
    // in-context one.
    current.id = addVersion(kHandlerTaskUuid, base, imageOf({{"V1", "c1"}, {"V2", "c2"}}));
    current.base_snapshot_id = base;
    current.task_uuid = kHandlerTaskUuid;
    current.disk_images.push_back(imageOf({{"V1", "c1"}, {"V2", "c2"}}));
    BackupHandler handler;
    ASSERT_EQ(0, handler.context()->setEventInfo(event(EVENT_TYPE_CACHE_BACKUP)));
    handler.context()->setSnapshotInfo(current);
    ASSERT_EQ(0, handler.SaveCbtFile());

    for (const char *volume : {"V1", "V2"}) {
        SCOPED_TRACE(volume);
        std::vector<CbtInfo> rows;
        // Rows from base to the current version for this volume. V2 has no middle link, yet its
        // base is base as well.
        ASSERT_EQ(0, SystemDB::getCbtFile(base, current.id, kHandlerTaskUuid, volume, rows));
        const auto mine = std::find_if(rows.begin(), rows.end(), [&](const CbtInfo &row) {
            return row.snapshot_id == current.id;
        });
        ASSERT_NE(mine, rows.end());
        EXPECT_EQ(mine->block_size, 65536);
        EXPECT_EQ(mine->base_snapshot_id, base);
        // Six blocks of 64 KiB, all marked.
        EXPECT_EQ(vanetest::readFile(mine->path), std::string(1, '\xff'));
    }

    // A version without volumes of its own writes nothing and succeeds.
    SnapshotInfo empty;
    empty.id = addVersion(kHandlerTaskUuid, base, DiskImage());
    handler.context()->setSnapshotInfo(empty);
    EXPECT_EQ(0, handler.SaveCbtFile());
    std::vector<CbtInfo> rows;
    ASSERT_EQ(0, SystemDB::getCbtFile(0, 0, kHandlerTaskUuid, "", rows));
    // Three rows: the middle link plus one per volume of the current version, so the empty version
    // added none.
    EXPECT_EQ(rows.size(), 3u);
}

} // namespace
