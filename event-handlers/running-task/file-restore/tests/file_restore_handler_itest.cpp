// The restore handler against the server double: when it runs at all, how it
// reports finished items, and how it concludes.
#include "event-handlers/running-task/file-restore/tests/file_restore_rig.h"

#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "log/activity_log.h"
#include "testing/support/wait.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

namespace {

// Every fixed wait of these tests runs ten times faster.
const bool kHandlerScaled = (::setenv("HALCYRA_TIME_SCALE", "10", 1), true);

using vanetest::FileRestoreRig;
using vanetest::RecordingStage;
using vanetest::RestoreSource;

// Fixture over the same rig, adding a view of the done-id reports the server double stored.
class FileRestoreHandlerTest : public FileRestoreRig {
protected:
    // Ids of every stored report, in arrival order.
    std::vector<std::vector<uint64_t>> reportedIds() const {
        // Turns each stored report, an array of entries with an id, into its list of ids.
        std::vector<std::vector<uint64_t>> reports;
        for (const PObject &report : m_server.restoreSource().doneIdReports()) {
            std::vector<uint64_t> ids;
            for (const PObject &entry : report.asArray()) {
                ids.push_back(entry["id"].asUInt64());
            }
            reports.push_back(ids);
        }
        return reports;
    }
};

// Each case sets a resume point with a half-written temp, then gives the running task a status.
// Waiting and pausing return RETRY_LATER and keep the temp; canceling and error return DONE and
// delete it. In no case is the task refreshed or any request sent to the server.
TEST_F(FileRestoreHandlerTest, ARunningTaskNotRunningYetOrEndedByTheServerSendsNothing) {
    ASSERT_TRUE(kHandlerScaled);
    serve();
    struct Case {
        int32_t status;
        EventAction action;
        // The task's half-written file outlives the call.
        bool tempKept;
    };
    const Case cases[] = {
        {RUNNING_TASK_WAITING, EVENT_ACTION_RETRY_LATER, true},
        {RUNNING_TASK_PAUSING, EVENT_ACTION_RETRY_LATER, true},
        {RUNNING_TASK_CANCELING, EVENT_ACTION_DONE, false},
        {RUNNING_TASK_ERROR, EVENT_ACTION_DONE, false},
    };
    // One temp path is rewritten for each case, since the DONE cases delete it.
    const std::string temp = m_dir.file("target/HalcyraTemp_w");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        vanetest::writeFile(temp, "half");
        FileRestoreResumeInfo point;
        point.running_task_id = kTaskId;
        point.path = m_target + "w";
        point.temp_path = temp;
        point.progress = 4;
        BackupDataManager::getInstance()->setFileRestoreResumeInfo(point);
        makeCurrent(c.status);
        EXPECT_EQ(c.action, runHandler());
        EXPECT_EQ(c.tempKept, std::filesystem::exists(temp));
    }
    EXPECT_EQ(0, m_refreshes.load());
    EXPECT_TRUE(m_server.journal().empty());
}

// m_refreshResult sets what the running-task refresh returns. -7 is put off with RETRY_LATER and
// keeps the temp. -2 and -3 mark the link lost and return DISCONNECTED. -49 and -51, treated as
// the task being gone, return DONE and delete the temp.
TEST_F(FileRestoreHandlerTest, AFailedRefreshIsRetriedUnlessTheRunningTaskIsGone) {
    serve();
    // A half-written file of this task, left from an earlier run.
    const std::string temp = m_dir.file("target/HalcyraTemp_abc");
    vanetest::writeFile(temp, "half");
    struct Case {
        int refresh;
        EventAction action;
        bool disconnected;
        bool tempKept;
    };
    const Case cases[] = {
        {-7, EVENT_ACTION_RETRY_LATER, false, true},
        // The link failed: the restore is still wanted.
        {-2, EVENT_ACTION_DISCONNECTED, true, true},
        {-3, EVENT_ACTION_DISCONNECTED, true, true},
        {-49, EVENT_ACTION_DONE, false, false},
        {-51, EVENT_ACTION_DONE, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.refresh);
        // Each case starts connected and with the temp rewritten, since an earlier case may have
        // changed either.
        BackupDataManager::getInstance()->setDisconnected(false);
        vanetest::writeFile(temp, "half");
        FileRestoreResumeInfo point;
        point.running_task_id = kTaskId;
        point.path = m_target + "big.bin";
        point.temp_path = temp;
        point.progress = 4;
        BackupDataManager::getInstance()->setFileRestoreResumeInfo(point);
        m_refreshResult = c.refresh;
        EXPECT_EQ(c.action, runHandler());
        EXPECT_EQ(c.disconnected, BackupDataManager::getInstance()->isDisconnected());
        EXPECT_EQ(c.tempKept, std::filesystem::exists(temp));
    }
    // The restore never started.
    EXPECT_TRUE(received("get_file").empty());
    EXPECT_TRUE(activityLogs().empty());
}

// Calls updateDoneIds directly on a handler whose context holds the event. The server double drops
// its second report, index 1, so that call returns -1 and its id goes out again with the next
// report.
TEST_F(FileRestoreHandlerTest, DoneIdsGoOutInOrderOnlyWhenThereAreSomeAndAFailedReportGoesAgain) {
    RestoreSource::Script script;
    // The second report is lost with its link.
    script.dropDoneIdReports = {1};
    serve(script);
    m_refreshResult = 0;
    FileRestoreHandler handler;
    BackupRestoreEvent current = event();
    handler.getContext()->setEventInfo(current);

    // With nothing finished, updateDoneIds returns 0 and sends no request.
    EXPECT_EQ(0, handler.updateDoneIds());
    EXPECT_TRUE(received("update_done_ids").empty());

    handler.getContext()->setRestoreIdDone(9, RESTORE_RECORD_OK);
    handler.getContext()->setRestoreIdDone(4, RESTORE_RECORD_FAILED);
    // Finished twice before a report: reported once, with the last outcome.
    handler.getContext()->setRestoreIdDone(4, RESTORE_RECORD_NOT_SUPPORTED);
    // The first call sends ids 4 and 9. The second finds nothing new and sends nothing, which is
    // why only 2 reports are stored at the end.
    EXPECT_EQ(0, handler.updateDoneIds());
    EXPECT_EQ(0, handler.updateDoneIds());

    handler.getContext()->setRestoreIdDone(11, RESTORE_RECORD_OK);
    // Id 11's report is the dropped one: the call returns -1 and 11 stays pending.
    EXPECT_EQ(-1, handler.updateDoneIds());
    handler.getContext()->setRestoreIdDone(10, RESTORE_RECORD_FAILED);
    // This report carries 10 and 11 together, sorted by id rather than by the order they finished.
    EXPECT_EQ(0, handler.updateDoneIds());

    const std::vector<PObject> reports = m_server.restoreSource().doneIdReports();
    ASSERT_EQ(2u, reports.size());
    ASSERT_EQ(2u, reports[0].asArray().size());
    // The error field holds the outcome's number as the test expects it: NOT_SUPPORTED as 2,
    // FAILED as 1 and OK as 0.
    EXPECT_EQ(4u, reports[0][0]["id"].asUInt64());
    EXPECT_EQ(2, reports[0][0]["error"].asInt32());
    EXPECT_EQ(9u, reports[0][1]["id"].asUInt64());
    EXPECT_EQ(0, reports[0][1]["error"].asInt32());
    // The lost report's id comes again, with the newer one, in id order.
    ASSERT_EQ(2u, reports[1].asArray().size());
    EXPECT_EQ(10u, reports[1][0]["id"].asUInt64());
    EXPECT_EQ(1, reports[1][0]["error"].asInt32());
    EXPECT_EQ(11u, reports[1][1]["id"].asUInt64());
    const PObject request = received("update_done_ids").front();
    EXPECT_EQ(kTaskId, request["running_task_id"].asUInt64());
}

// A daemon killed at any time resumes from the saved point, and the server
// sends nothing before it again: the point is saved only once the items
// finished before it have been reported.
TEST_F(FileRestoreHandlerTest, TheSavedResumePointWaitsForTheItemsBeforeItToBeReported) {
    // a.txt fits in one chunk. b.bin, two 64-KiB chunks plus 10 bytes, spans three chunks, so
    // points inside b.bin are set after its first and second chunks: 65536, then 131072 of 131082.
    const size_t kChunk = 64 * 1024;
    vanetest::writeFile(m_source + "/a.txt", "first");
    vanetest::writeFile(m_source + "/b.bin", std::string(2 * kChunk + 10, 'b'));
    BackupDataManager *state = BackupDataManager::getInstance();
    // As the writing stage keeps it: the point follows b.bin's chunks.
    RecordingStage::s_afterEach = [&](FileRestoreContext &, const vanetest::SeenChunk &chunk) {
        if (chunk.fileType == 0 && chunk.offset + chunk.length < chunk.size) {
            FileRestoreResumeInfo point;
            point.running_task_id = kTaskId;
            point.path = chunk.path;
            point.temp_path = m_target + "HalcyraTemp_abcdefgh";
            point.progress = chunk.offset + chunk.length;
            state->setFileRestoreResumeInfo(point);
        }
    };
    struct Case {
        const char *name;
        bool reportsLost;
        const char *savedPath;
    };
    // When every report is dropped (indices 0 to 999), the in-memory point still moves to b.bin.
    // The stored point stays empty, because a.txt's finish was never reported. When reports go
    // through, the stored point names b.bin.
    const Case cases[] = {{"reports lost", true, ""}, {"reports taken", false, "b.bin"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty stored point.
        storeFileRestoreResumeInfo(FileRestoreResumeInfo());
        RestoreSource::Script script;
        script.chunkSize = kChunk;
        if (c.reportsLost) {
            for (size_t i = 0; i < 1000; ++i) {
                script.dropDoneIdReports.insert(i);
            }
        }
        serve(script);
        EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
        EXPECT_EQ(m_target + "b.bin", state->getFileRestoreResumeInfo().path);
        std::string saved;
        // The stored copy is read straight from the config table and parsed.
        ASSERT_EQ(0, SystemDB::getConfig("file_restore_resume_info", saved));
        const std::string savedPath = c.savedPath[0] != 0 ? m_target + c.savedPath : "";
        EXPECT_EQ(savedPath, parse(saved)["path"].asString());
        // Resets the in-memory point and the disconnected flag before the next case.
        state->setFileRestoreResumeInfo(FileRestoreResumeInfo());
        state->setDisconnected(false);
    }
}

// Six 100-byte files, with each item slowed to 70 ms so that items keep finishing between polls.
// Each id from 1 to 6 must be reported exactly once, every report must be non-empty and sorted,
// and one check_complete must close the run.
TEST_F(FileRestoreHandlerTest, WhileItRunsFinishedItemsAreReportedOnTheirPollEachOnce) {
    for (int i = 0; i < 6; ++i) {
        vanetest::writeFile(m_source + "/f" + std::to_string(i), std::string(100, 'a' + i));
    }
    serve();
    std::vector<std::chrono::steady_clock::time_point> finished;
    std::mutex mutex;
    RecordingStage::s_afterEach = [&](FileRestoreContext &, const vanetest::SeenChunk &) {
        // Items finish more slowly than the handler polls.
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
    };
    // took bounds the whole run at 5 s, well above six items at 70 ms each.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    const auto took = std::chrono::steady_clock::now() - start;

    // The journal gives the arrival time of each update_done_ids request.
    std::vector<std::chrono::steady_clock::time_point> at;
    for (const auto &entry : m_server.journal()) {
        if (entry.request["subaction"].asString() == "update_done_ids") {
            at.push_back(entry.at);
        }
    }
    // A multiset, so an id reported twice would count 2 and fail the comparison.
    std::multiset<uint64_t> ids;
    for (const auto &report : reportedIds()) {
        EXPECT_FALSE(report.empty());
        EXPECT_TRUE(std::is_sorted(report.begin(), report.end()));
        ids.insert(report.begin(), report.end());
    }
    EXPECT_EQ((std::multiset<uint64_t>{1, 2, 3, 4, 5, 6}), ids);
    // Several reports while it ran, never closer than the poll (30 ms here).
    EXPECT_GE(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i) {
        // 25 ms leaves a little slack below the 30-ms scaled poll.
        EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(25));
    }
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(1u, received("check_complete").size());
}

// An activity log queued for upload keeps the uploader busy while the handler runs on its own
// thread. After the last item reaches the stage, the handler must still be waiting 400 ms later,
// with no check_complete sent. Only after the uploads drain does it finish DONE, with id 1
// reported.
TEST_F(FileRestoreHandlerTest, TheLastReportWaitsForTheLogUploadToGoIdle) {
    vanetest::writeFile(m_source + "/only", "x");
    serve();
    // A per-item log waiting for the uploader.
    InsertActivityLog(vanenvk::LOG_RESTORE_START, std::string("{}"), true, false);
    // The uploader must be busy before the handler starts, or the wait would not be tested.
    ASSERT_TRUE(UploadLogManager::getInstance()->isUploading());

    std::future<EventAction> running =
        std::async(std::launch::async, [this] { return runHandler(); });
    // Waits for the stage's finished flag, so the time-out checked next measures the handler's
    // wait rather than the download.
    ASSERT_TRUE(vanetest::waitUntil([] { return RecordingStage::s_finished.load(); }));
    // Many polls later the handler still waits for the upload.
    EXPECT_EQ(std::future_status::timeout, running.wait_for(std::chrono::milliseconds(400)));
    EXPECT_TRUE(received("check_complete").empty());

    drainUploads();
    // Once the uploads are drained, the handler has 10 s to finish.
    ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(EVENT_ACTION_DONE, running.get());
    ASSERT_EQ(1u, received("check_complete").size());
    std::multiset<uint64_t> ids;
    for (const auto &report : reportedIds()) {
        ids.insert(report.begin(), report.end());
    }
    EXPECT_EQ((std::multiset<uint64_t>{1}), ids);
}

// Eight items of 60 ms each; the stage sets the context status to error while handling id 2. The
// handler aborts, so fewer than 8 arrive, but ids 1 and 2 are reported. check_complete carries the
// error status, the link is not marked lost, and the server's error answer is logged after the
// start entry.
TEST_F(FileRestoreHandlerTest,
       AFailingStageAbortsReportsWhatFinishedAndStillEndsWithTheServersOutcome) {
    for (int i = 0; i < 8; ++i) {
        vanetest::writeFile(m_source + "/f" + std::to_string(i), std::string(10, 'z'));
    }
    RestoreSource::Script script;
    script.checkComplete["status"] = "error";
    serve(script);
    RecordingStage::s_afterEach = [](FileRestoreContext &context,
                                     const vanetest::SeenChunk &chunk) {
        if (chunk.id == 2) {
            context.setStatus("error");
        }
        // Slower than the handler's poll, so that the abort stops the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    // DONE even though a stage failed: the failure goes to the server and the log, not to the
    // event action.
    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    std::set<uint64_t> ids;
    for (const auto &report : reportedIds()) {
        ids.insert(report.begin(), report.end());
    }
    EXPECT_EQ(1u, ids.count(1));
    EXPECT_EQ(1u, ids.count(2));
    EXPECT_LT(RecordingStage::seen().size(), 8u);
    // The server hears that the restore failed, and its verdict is logged.
    const std::vector<PObject> checks = received("check_complete");
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ("error", checks[0]["status"].asString());
    EXPECT_FALSE(BackupDataManager::getInstance()->isDisconnected());
    const auto logs = activityLogs();
    // Exactly two entries: the start entry and the one for the server's error answer.
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ(vanenvk::LOG_RESTORE_START, logs[0].type);
    EXPECT_EQ(vanenvk::LOG_RESTORE_ERROR, logs[1].type);
}

// The server drops the link after 2 of 4 files. The handler returns DISCONNECTED, marks the link
// lost and sends no check_complete.
TEST_F(FileRestoreHandlerTest, ALostDownloadLinkReturnsTheEventForARetry) {
    for (int i = 0; i < 4; ++i) {
        vanetest::writeFile(m_source + "/f" + std::to_string(i), "data");
    }
    RestoreSource::Script script;
    script.dropAfter = 2;
    serve(script);
    EXPECT_EQ(EVENT_ACTION_DISCONNECTED, runHandler());
    EXPECT_TRUE(BackupDataManager::getInstance()->isDisconnected());
    EXPECT_TRUE(received("check_complete").empty());
    // Only what arrived can have been finished; what was still queued when
    // the link failed is dropped with the pipeline.
    std::multiset<uint64_t> ids;
    for (const auto &report : reportedIds()) {
        ids.insert(report.begin(), report.end());
    }
    for (uint64_t id : ids) {
        EXPECT_TRUE(id == 1 || id == 2) << id;
        EXPECT_EQ(1u, ids.count(id)) << id;
    }
}

// checkRestoreCompleted sends the context's status, or complete when it is empty. It turns the
// server's answer into the log type it both returns and writes. complete, partial, cancel and
// error each get their own type, while an error member or an unknown status gives an error entry.
// An error context status does not override the server's partial answer.
TEST_F(FileRestoreHandlerTest, TheServersAnswerToTheCompletionCheckNamesTheLoggedOutcome) {
    struct Case {
        const char *contextStatus;
        const char *answerStatus;
        bool answerError;
        vanenvk::LogType logged;
        const char *sentStatus;
    };
    const Case cases[] = {
        {"", "complete", false, vanenvk::LOG_RESTORE_FINISH, "complete"},
        {"", "partial", false, vanenvk::LOG_RESTORE_PARTIAL_SUCCESS, "complete"},
        {"", "cancel", false, vanenvk::LOG_RESTORE_CANCEL, "complete"},
        {"", "error", false, vanenvk::LOG_RESTORE_ERROR, "complete"},
        {"", "complete", true, vanenvk::LOG_RESTORE_ERROR, "complete"},
        {"", "strange", false, vanenvk::LOG_RESTORE_ERROR, "complete"},
        {"error", "partial", false, vanenvk::LOG_RESTORE_PARTIAL_SUCCESS, "error"},
        {"disconnected", "complete", false, vanenvk::LOG_RESTORE_FINISH, "disconnected"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.contextStatus) + "/" + c.answerStatus);
        // Each case starts with an empty log, so logs[0] is this case's entry.
        LogDB::clearLogs();
        RestoreSource::Script script;
        script.checkComplete["status"] = c.answerStatus;
        if (c.answerError) {
            script.checkComplete["error"]["code"] = 5;
        }
        serve(script);
        FileRestoreHandler handler;
        handler.getContext()->setEventInfo(event());
        handler.getContext()->setStatus(c.contextStatus);
        // The return value is the logged type as an int.
        EXPECT_EQ(static_cast<int>(c.logged), handler.checkRestoreCompleted());
        const PObject request = received("check_complete").back();
        EXPECT_EQ(c.sentStatus, request["status"].asString());
        EXPECT_EQ(kTaskId, request["running_task_id"].asUInt64());
        const auto logs = activityLogs();
        ASSERT_EQ(1u, logs.size());
        EXPECT_EQ(c.logged, logs[0].type);
        const Json::Value args = parse(logs[0].event);
        // The log arguments carry the event's destination and task name.
        EXPECT_EQ(m_target, args["destination"].asString());
        EXPECT_EQ("Documents", args["task_name"].asString());
    }
    // No answer: the restore is logged as failed.
    LogDB::clearLogs();
    // With the server down there is no answer: the call returns -1 and still logs an error entry
    // naming the destination.
    m_server.goDown();
    FileRestoreHandler handler;
    handler.getContext()->setEventInfo(event());
    EXPECT_EQ(-1, handler.checkRestoreCompleted());
    const auto logs = activityLogs();
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(vanenvk::LOG_RESTORE_ERROR, logs[0].type);
    EXPECT_EQ(m_target, parse(logs[0].event)["destination"].asString());
}

// The server never hears the outcome, so it will not end the restore: the
// Mac logs it as failed and stops showing a restore.
TEST_F(FileRestoreHandlerTest, ACompletionCheckWithoutAnswerLogsAFailureAndEndsRestoring) {
    // Runs the whole handler while the server drops its check_complete answer. A restoring service
    // status is put back to idle; idle and window-denied are left as they were. Each case logs the
    // start entry and then an error entry.
    struct Case {
        ServiceStatus before;
        ServiceStatus after;
    };
    const Case cases[] = {
        {SERVICE_STATUS_IDLE, SERVICE_STATUS_IDLE},
        {SERVICE_STATUS_WINDOW_DENIED, SERVICE_STATUS_WINDOW_DENIED},
        // Left by an earlier run of the restore that lost its link.
        {SERVICE_STATUS_RESTORING, SERVICE_STATUS_IDLE},
    };
    std::filesystem::create_directories(m_source + "/docs");
    vanetest::writeFile(m_source + "/docs/a.txt", "alpha");
    BackupDataManager *state = BackupDataManager::getInstance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.before);
        LogDB::clearLogs();
        RestoreSource::Script script;
        script.checkComplete["status"] = "complete";
        // The request reaches the server, so the count grows, but no answer comes back.
        script.dropCheckComplete = true;
        serve(script);
        const size_t checksBefore = received("check_complete").size();
        state->setServiceData(BackupDataManager::TYPE_SERVICE, c.before, PObject());
        EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
        EXPECT_LT(checksBefore, received("check_complete").size());
        std::vector<int> types;
        for (const LogData &log : activityLogs()) {
            types.push_back(log.type);
        }
        EXPECT_EQ((std::vector<int>{vanenvk::LOG_RESTORE_START, vanenvk::LOG_RESTORE_ERROR}),
                  types);
        ServiceStatus status = 0;
        PObject content;
        state->getServiceData(BackupDataManager::TYPE_SERVICE, status, content);
        EXPECT_EQ(c.after, status);
        // Each case ends connected for the next one.
        state->setDisconnected(false);
    }
}

// A normal run logs the start entry with the destination, then the server's complete outcome. The
// service status is left at restoring, and one check_complete is sent with status complete.
TEST_F(FileRestoreHandlerTest, ACompleteRunAnnouncesItselfAndLogsTheServersOutcome) {
    std::filesystem::create_directories(m_source + "/docs");
    vanetest::writeFile(m_source + "/docs/a.txt", "alpha");
    serve();
    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    const auto logs = activityLogs();
    ASSERT_EQ(2u, logs.size());
    EXPECT_EQ(vanenvk::LOG_RESTORE_START, logs[0].type);
    EXPECT_EQ(m_target, parse(logs[0].event)["destination"].asString());
    EXPECT_EQ(vanenvk::LOG_RESTORE_FINISH, logs[1].type);
    ServiceStatus status = 0;
    PObject content;
    BackupDataManager::getInstance()->getServiceData(BackupDataManager::TYPE_SERVICE, status,
                                                     content);
    EXPECT_EQ(SERVICE_STATUS_RESTORING, status);
    EXPECT_EQ(1u, received("check_complete").size());
    EXPECT_EQ("complete", received("check_complete")[0]["status"].asString());
}

// The server stalls 4 s before the second file and sends keep-alives every 200 ms, which would
// hold the link open. The hook sets the running-task abort after the first item. The handler must
// return DONE within 2.5 s, with one item seen, no check_complete and only id 1 reported.
TEST_F(FileRestoreHandlerTest, AnAbortEndsADownloadThatTheServersKeepAlivesHoldOpen) {
    for (int i = 0; i < 3; ++i) {
        vanetest::writeFile(m_source + "/f" + std::to_string(i), "data");
    }
    RestoreSource::Script script;
    // The server thinks for 40 s (4 s here) before the second file.
    script.stallAt = 1;
    script.stallFor = std::chrono::milliseconds(4000);
    script.keepAliveEvery = std::chrono::milliseconds(200);
    serve(script);
    RecordingStage::s_afterEach = [](FileRestoreContext &, const vanetest::SeenChunk &) {
        BackupDataManager::getInstance()->setRunningTaskAbort(true);
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EVENT_ACTION_DONE, runHandler());
    // 2.5 s is well below the 4-s stall, so the abort cannot have waited for the server to resume.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(1u, RecordingStage::seen().size());
    EXPECT_TRUE(received("check_complete").empty());
    // Stopped on purpose, not by the link.
    EXPECT_FALSE(BackupDataManager::getInstance()->isDisconnected());
    std::set<uint64_t> ids;
    for (const auto &report : reportedIds()) {
        ids.insert(report.begin(), report.end());
    }
    EXPECT_EQ((std::set<uint64_t>{1}), ids);
}

} // namespace
