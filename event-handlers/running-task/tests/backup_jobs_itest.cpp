// The steps that talk to the server before the snapshot, against the server
// double and a system database of the test's own.
#include "event-handlers/running-task/backup_job_chain.h"
#include "event-handlers/running-task/event_resume_info.h"
#include "event-handlers/running-task/get_base_version_job.h"
#include "event-handlers/running-task/handshake_job.h"
#include "event-handlers/running-task/tests/job_test_support.h"
#include "event-handlers/running-task/update_resume_info_job.h"

#include "connection/server_requester.h"
#include "lib/channel/channel.h"
#include "lib/channel/channel_status.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "shared-struct/log_type.h"
#include "system-db/backup_data_manager.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

using jobtest::TailJob;
using vanetest::ServerDouble;

// Shared by every event that backupEvent builds and every snapshot record the tests add, so steps
// can match records to events.
const char kJobsTask[] = "task-uuid-b";
constexpr uint64_t kJobsTaskId = 11;

// What the server's running-task lookup does, in the test's own words: the
// resume point of the event's running task, if the server lists it.
int lookUpOnServer(BackupRestoreEvent &event) {
    // Sends a get_running_task request and passes negative request results straight back. A reply
    // carrying an error member becomes SERVER_ERROR. When the list has no task with the event's
    // running_task_id, it still returns 0 and leaves resume_info unchanged.
    PObject request;
    request["action"] = "get_running_task";
    PObject response;
    const int result = requestServer(request, response, true, 10, "");
    if (result < 0)
        return result;
    const PObject &answer = response;
    if (answer.hasMember("error"))
        return ChannelStatus::SERVER_ERROR;
    for (const PObject &task : answer["running_task_list"].asArray())
        if (task["id"].asUInt64() == event.running_task_id) {
            event.resume_info = task["backup_task"]["resume_info"].asString();
            break;
        }
    return 0;
}

// Result that scriptedLookup reports. The lookup always writes resume_info first, so a test can
// see whether the step kept or dropped it for each result.
int g_scriptedLookup = 0;
int scriptedLookup(BackupRestoreEvent &event) {
    event.resume_info = "{\"scripted\": 1}";
    return g_scriptedLookup;
}

class BackupJobsTest : public jobtest::JobDbTest {
protected:
    // Points the channel at the test CA and sets a token. It also marks the service connected and
    // not aborted, directs the connection manager at the server double on loopback, and installs
    // the real-request lookup.
    void SetUp() override {
        jobtest::JobDbTest::SetUp();
        Channel::SetVerifyCAPath(m_certs.caFile);
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-job-secret");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());
        BackupRestoreEventList::getInstance()->setCustomTimeout(0);
        setEventResumeInfoLookup(lookUpOnServer);
    }
    // These singletons outlive the fixture, so the lookup, connection info, token and disconnected
    // flag are reset before the base teardown runs.
    void TearDown() override {
        setEventResumeInfoLookup(nullptr);
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager::getInstance()->setToken("");
        BackupDataManager::getInstance()->setDisconnected(false);
        jobtest::JobDbTest::TearDown();
    }

    static BackupRestoreEvent backupEvent(EventType type = EVENT_TYPE_BACKUP) {
        BackupRestoreEvent e;
        e.task_id = kJobsTaskId;
        e.task_uuid = kJobsTask;
        e.task_name = "Daily Mac";
        e.event_type = type;
        e.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SCHEDULE;
        return e;
    }

    // Queues the event and makes it the queue's current one, as the worker
    // does before it hands an event to the backup handler.
    static void makeCurrent(BackupRestoreEvent &e) {
        // Clearing first leaves the queue holding only this event. getNextEvent then overwrites e
        // with the queue's current copy. Because ASSERT_TRUE sits in a void helper, a failure
        // returns from the helper only.
        BackupRestoreEventList *list = BackupRestoreEventList::getInstance();
        list->clearAllEvents();
        list->addEvent(e);
        ASSERT_TRUE(list->getNextEvent(e));
    }

    // Requests of the journal other than the TLS upgrade, by action (and
    // subaction of "client_trigger").
    std::vector<std::string> sent() const {
        // Drops encrypt_channel and reports client_trigger requests by their subaction, so a list
        // reads like the sequence of server questions.
        std::vector<std::string> names;
        for (const auto &entry : m_server.journal()) {
            const std::string action = entry.request["action"].asString();
            if (action == "encrypt_channel")
                continue;
            names.push_back(action == "client_trigger" ? entry.request["subaction"].asString()
                                                       : action);
        }
        return names;
    }
    std::vector<PObject> requestsOf(const std::string &subaction) const {
        // Matches on subaction only, across the whole journal, which keeps growing across test
        // cases.
        std::vector<PObject> found;
        for (const auto &entry : m_server.journal())
            if (entry.request["subaction"].asString() == subaction)
                found.push_back(entry.request);
        return found;
    }

    static ServerDouble::Reply refusal(int code, const PObject &params = PObject()) {
        // Params are attached under error.params only when given, as the forbidden case needs for
        // its activity log.
        ServerDouble::Reply reply;
        reply.answer = ServerDouble::errorAnswer(code, "refused");
        if (!params.isNull())
            reply.answer["error"]["params"] = params;
        return reply;
    }
    static ServerDouble::Reply answer(const PObject &body) {
        ServerDouble::Reply reply;
        reply.answer = body;
        return reply;
    }

    macsim::ScopedFakeClock m_clock;
    // Declared before m_server, so the certificate files exist when the server double is built
    // from them.
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
};

// ---- base version ----

TEST_F(BackupJobsTest, BaseVersionOfACacheUploadComesFromItsBaseRecord) {
    // A cache upload takes its base version from the local record of base_snapshot_id. Here that
    // record has version 12.
    const uint64_t base = addRecord(kJobsTask, 12, "cached");
    struct Case {
        const char *name;
        uint64_t baseSnapshot;
        JobResponse result;
        int baseVersion;
        std::string logLine;
    };
    // An existing record gives finished with version 12. A snapshot id 40 past it has no record,
    // gives a local error, keeps -1, and logs the missing id.
    const Case cases[] = {
        {"base record", base, JOB_RESPONSE_FINISHED, 12, "Get base version from server"},
        {"record gone", base + 40, JOB_RESPONSE_LOCAL_ERROR, -1,
         "Snapshot '" + std::to_string(base + 40) + "' is missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vanetest::LogCapture log("running_task_backup=6\n");
        BackupRestoreEvent e = backupEvent(EVENT_TYPE_CACHE_UPLOAD);
        e.base_snapshot_id = c.baseSnapshot;
        auto *tail = new TailJob;
        GetBaseVersionJob job(tail);
        EXPECT_EQ(c.result, runOnce(job, e));
        EXPECT_EQ(c.baseVersion, e.base_version_id);
        // The rest of the chain runs only when the step finished.
        EXPECT_EQ(c.result == JOB_RESPONSE_FINISHED ? 1 : 0, tail->calls);
        EXPECT_NE(std::string::npos, log.text().find(c.logLine)) << log.text();
    }
    // Neither case sent a request, so a cache upload finds its base version without the server.
    EXPECT_TRUE(sent().empty());
}

TEST_F(BackupJobsTest, BaseVersionOfABackupComesFromTheServer) {
    struct Case {
        const char *name;
        std::vector<ServerDouble::Reply> replies;
        bool serverDown;
        JobResponse result;
        int baseVersion;
        size_t requests;
    };
    PObject seven;
    seven["base_version_id"] = 7;
    // The step makes at most three requests. The busy codes used here are retried, and three busy
    // replies in a row end in a server error. The refusal 8196 ends after one request. A down
    // server records no request and gives unreachable. Only an answer sets base_version_id, so
    // every failure keeps -1.
    const Case cases[] = {
        {"answered", {answer(seven)}, false, JOB_RESPONSE_FINISHED, 7, 1},
        {"busy twice, then answered",
         {refusal(20480), refusal(24576), answer(seven)},
         false,
         JOB_RESPONSE_FINISHED,
         7,
         3},
        {"busy on every try",
         {refusal(20480), refusal(20480), refusal(24576)},
         false,
         JOB_RESPONSE_SERVER_ERROR,
         -1,
         3},
        {"refused", {refusal(8196)}, false, JOB_RESPONSE_SERVER_ERROR, -1, 1},
        {"unreachable", {}, true, JOB_RESPONSE_SERVER_UNREACHABLE, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counts earlier get_base_version requests so that only this case's requests are compared.
        const size_t before = requestsOf("get_base_version").size();
        m_server.setReplySequence("client_trigger/get_base_version", c.replies);
        if (c.serverDown)
            m_server.goDown();
        BackupRestoreEvent e = backupEvent();
        auto *tail = new TailJob;
        GetBaseVersionJob job(tail);
        EXPECT_EQ(c.result, runOnce(job, e));
        EXPECT_EQ(c.baseVersion, e.base_version_id);
        const auto requests = requestsOf("get_base_version");
        ASSERT_EQ(before + c.requests, requests.size());
        if (c.requests > 0) {
            // The last request of each case names the event's task id.
            EXPECT_EQ(kJobsTaskId, requests.back()["task_id"].asUInt64());
        }
        // Brings the server back so later cases and tests reach it.
        if (c.serverDown)
            m_server.comeBack();
    }
    // A version already known is not asked for again, a full backup's 0 included.
    for (int known : {0, 4}) {
        BackupRestoreEvent e = backupEvent();
        e.base_version_id = known;
        // Comparing the whole journal size shows that no request of any kind went out, not only no
        // get_base_version.
        const size_t before = sent().size();
        GetBaseVersionJob job(new TailJob);
        EXPECT_EQ(JOB_RESPONSE_FINISHED, runOnce(job, e));
        EXPECT_EQ(known, e.base_version_id);
        EXPECT_EQ(before, sent().size());
    }
}

// ---- handshake ----

std::set<std::string> keysOf(const PObject &request) {
    // Removes the keys every request carries, leaving only the keys that differ by kind of
    // registration.
    std::set<std::string> keys;
    for (const std::string &key : request.getMembers())
        if (key != "action" && key != "subaction" && key != "agent" && key != "token" &&
            key != "qv_id")
            keys.insert(key);
    return keys;
}

TEST_F(BackupJobsTest, HandshakeRegistersTheBackupWithTheKeysOfItsKind) {
    struct Case {
        const char *name;
        EventType type;
        int baseVersion;
        vanenvk::AgentTaskTriggerType trigger;
        bool checkPoint;
        bool update;
        std::set<std::string> keys;
        int isCbt, isCache;
    };
    const std::set<std::string> addKeys = {"task_id",  "base_version_id", "is_cbt",
                                           "is_cache", "trigger_type",    "check_point_backup"};
    std::set<std::string> addWithEvent = addKeys;
    addWithEvent.insert("trigger_event");
    const std::set<std::string> updateKeys = {"running_task_id", "base_version_id", "is_cbt",
                                              "is_cache", "check_point_backup"};
    // is_cbt follows a nonzero base version (0 gives 0, 6 gives 1), and is_cache is set only for a
    // cache upload. trigger_event is sent only for a system-event trigger. An event that already
    // has a running task id sends update_backup_task with running_task_id and no task_id or
    // trigger_type.
    const Case cases[] = {
        {"full by schedule", EVENT_TYPE_BACKUP, 0, vanenvk::AGENT_TASK_TRIGGER_SCHEDULE, false,
         false, addKeys, 0, 0},
        {"incremental on a system event", EVENT_TYPE_BACKUP, 6,
         vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT, true, false, addWithEvent, 1, 0},
        {"cache upload", EVENT_TYPE_CACHE_UPLOAD, 6, vanenvk::AGENT_TASK_TRIGGER_CONTINUOUS, false,
         false, addKeys, 1, 1},
        {"known running task", EVENT_TYPE_BACKUP, 6, vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT,
         false, true, updateKeys, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t known = 0;
        // The update case first registers a full backup to get a real running task id from the
        // server double. Registering answers not ready.
        if (c.update) {
            BackupRestoreEvent first = backupEvent();
            first.base_version_id = 0;
            makeCurrent(first);
            HandshakeJob registration(nullptr);
            ASSERT_EQ(JOB_RESPONSE_NOT_READY, runOnce(registration, first));
            known = first.running_task_id;
        }
        BackupRestoreEvent e = backupEvent(c.type);
        e.base_version_id = c.baseVersion;
        e.trigger_type = c.trigger;
        // trigger_event is set on every case, but only the system-event case is expected to send
        // it.
        e.trigger_event = vanenvk::AGENT_TRIGGER_SIGN_OUT;
        e.check_point_backup = c.checkPoint;
        e.running_task_id = known;
        makeCurrent(e);
        HandshakeJob job(new TailJob);
        // Registration ends the run as not ready in every case; the tail is left unchecked here.
        EXPECT_EQ(JOB_RESPONSE_NOT_READY, runOnce(job, e));

        const PObject request = m_server.journal().back().request;
        EXPECT_EQ(c.update ? "update_backup_task" : "add_backup_task",
                  request["subaction"].asString());
        EXPECT_EQ(c.keys, keysOf(request));
        EXPECT_EQ(c.baseVersion, request["base_version_id"].asInt32());
        EXPECT_EQ(c.isCbt, request["is_cbt"].asInt32());
        EXPECT_EQ(c.isCache, request["is_cache"].asInt32());
        EXPECT_EQ(c.checkPoint ? 1 : 0, request["check_point_backup"].asInt32());
        if (c.update) {
            EXPECT_EQ(known, request["running_task_id"].asUInt64());
        } else {
            EXPECT_EQ(kJobsTaskId, request["task_id"].asUInt64());
            EXPECT_EQ(static_cast<int>(c.trigger), request["trigger_type"].asInt32());
        }
        if (c.keys.count("trigger_event")) {
            EXPECT_EQ(vanenvk::AGENT_TRIGGER_SIGN_OUT, request["trigger_event"].asInt32());
        }
    }
}

TEST_F(BackupJobsTest, HandshakeRefusalsEndTheRunByTheirCode) {
    PObject params;
    params["task_name"] = "Daily Mac";
    params["reason"] = "quota";
    PObject accepted;
    accepted["running_task_id"] = 8123ULL;
    accepted["version_id"] = 3;
    accepted["result_id"] = 9555ULL;
    accepted["data_format"] = 2;
    struct Case {
        const char *name;
        std::vector<ServerDouble::Reply> replies;
        JobResponse result;
        size_t requests;
        bool forbiddenLog;
    };
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    // 8194 is resent, so the first of its cases succeeds on the second request. In the last busy
    // case it counts as one of the three tries, and the third refusal ends the run in a server
    // error. A hang-up counts as unreachable after one request.
    const Case cases[] = {
        {"busy 8200", {refusal(8200)}, JOB_RESPONSE_SERVER_BUSY, 1, false},
        {"busy 8208", {refusal(8208)}, JOB_RESPONSE_SERVER_BUSY, 1, false},
        {"forbidden 8196", {refusal(8196, params)}, JOB_RESPONSE_SERVER_ERROR, 1, true},
        {"run gone 8193", {refusal(8193)}, JOB_RESPONSE_RUN_GONE, 1, false},
        {"other code", {refusal(4444)}, JOB_RESPONSE_SERVER_ERROR, 1, false},
        {"8194 resent", {refusal(8194), answer(accepted)}, JOB_RESPONSE_NOT_READY, 2, false},
        {"busy twice then taken",
         {refusal(20480), refusal(24576), answer(accepted)},
         JOB_RESPONSE_NOT_READY,
         3,
         false},
        {"busy on every try",
         {refusal(20480), refusal(8194), refusal(24576)},
         JOB_RESPONSE_SERVER_ERROR,
         3,
         false},
        {"unreachable", {hangUp}, JOB_RESPONSE_SERVER_UNREACHABLE, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Activity logs are cleared each case because their count is asserted below.
        LogDB::clearLogs();
        const size_t before = requestsOf("add_backup_task").size();
        m_server.setReplySequence("client_trigger/add_backup_task", c.replies);
        BackupRestoreEvent e = backupEvent();
        e.base_version_id = 0;
        makeCurrent(e);
        // Kept so a refused run can be shown to leave every event field as it was.
        const BackupRestoreEvent original = e;
        auto *tail = new TailJob;
        HandshakeJob job(tail);
        EXPECT_EQ(c.result, runOnce(job, e));
        // The tail never runs: an accepted handshake waits for the server, and a refused one ends
        // the run.
        EXPECT_EQ(0, tail->calls);
        EXPECT_EQ(before + c.requests, requestsOf("add_backup_task").size());

        if (c.result == JOB_RESPONSE_NOT_READY) {
            EXPECT_EQ(8123u, e.running_task_id);
            EXPECT_EQ(3, e.version_id);
            EXPECT_EQ(9555u, e.result_id);
            EXPECT_EQ(2, e.data_format);
            // On acceptance the running task id, version, result id and data format come from the
            // answer, and the queue records the running task id as well.
            EXPECT_EQ(8123u, BackupRestoreEventList::getInstance()->getRunningTaskId());
        } else {
            EXPECT_EQ(original.toString(), e.toString());
            EXPECT_EQ(0u, BackupRestoreEventList::getInstance()->getRunningTaskId());
        }
        const auto logs = activityLogs();
        // Only the 8196 refusal with params writes an activity log. It is a LOG_JOB_FORBIDDEN
        // entry whose event is the params as JSON.
        ASSERT_EQ(c.forbiddenLog ? 1u : 0u, logs.size());
        if (c.forbiddenLog) {
            EXPECT_EQ(vanenvk::LOG_JOB_FORBIDDEN, logs.front().type);
            EXPECT_EQ(params.toJsonString(), logs.front().event);
        }
    }
}

TEST_F(BackupJobsTest, HandshakeWaitsForTheRunningTaskThenTakesItsSnapshotRecord) {
    BackupRestoreEvent e = backupEvent();
    e.base_version_id = 0;
    makeCurrent(e);
    HandshakeJob first(new TailJob);
    ASSERT_EQ(JOB_RESPONSE_NOT_READY, runOnce(first, e));
    // The server double now holds exactly one backup task, and its ids match what the handshake
    // copied onto the event.
    ASSERT_EQ(1u, m_server.backupTasks().size());
    const PObject task = m_server.backupTasks().front();
    EXPECT_EQ(task["running_task_id"].asUInt64(), e.running_task_id);
    EXPECT_EQ(task["version_id"].asInt32(), e.version_id);
    EXPECT_EQ(task["result_id"].asUInt64(), e.result_id);
    EXPECT_EQ(task["data_format"].asInt32(), e.data_format);
    const size_t sentAfterRegistration = sent().size();

    // Waiting: every run says "not ready" and asks nothing.
    for (int run = 0; run < 3; ++run) {
        auto *tail = new TailJob;
        HandshakeJob job(tail);
        EXPECT_EQ(JOB_RESPONSE_NOT_READY, runOnce(job, e));
        EXPECT_EQ(0, tail->calls);
    }
    EXPECT_EQ(sentAfterRegistration, sent().size());

    // Running: the version's snapshot record goes with the event.
    addRecord(kJobsTask, e.version_id + 1, "complete");
    const uint64_t record = addRecord(kJobsTask, e.version_id, "");
    // The run is marked running and requeued, so the handshake moves on to the rest of the chain
    // without asking the server.
    e.running_task_status = RUNNING_TASK_RUNNING;
    makeCurrent(e);
    auto *tail = new TailJob(JOB_RESPONSE_RETRY_SOON);
    HandshakeJob job(tail);
    // The tail's answer comes back unchanged, and the tail saw the chosen snapshot id in its
    // context.
    EXPECT_EQ(JOB_RESPONSE_RETRY_SOON, runOnce(job, e));
    EXPECT_EQ(1, tail->calls);
    EXPECT_EQ(record, e.snapshot_id);
    EXPECT_EQ(record, tail->seen.snapshot_id);
    EXPECT_EQ(sentAfterRegistration, sent().size());
}

TEST_F(BackupJobsTest, HandshakeHoldsTheServiceStatesOuterLockOnlyWhileItAsks) {
    // The service state's outer lock is checked from the test thread while the handshake runs on
    // another thread.
    std::mutex &outer = BackupDataManager::getInstance()->m_syncMutex;
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        if (refused)
            m_server.setReplySequence("client_trigger/add_backup_task", {refusal(4444)});
        // Holding client_trigger requests stops the handshake mid-request, so the lock can be
        // probed while it is asking.
        m_server.holdRequests("client_trigger");
        BackupRestoreEvent e = backupEvent();
        e.base_version_id = 0;
        makeCurrent(e);
        auto run = std::async(std::launch::async, [&e] {
            HandshakeJob job(nullptr);
            return runOnce(job, e);
        });
        ASSERT_TRUE(m_server.waitUntil([&] { return m_server.heldCount() == 1; }));
        // While the request is held, the handshake owns the lock, so try_lock from here fails.
        EXPECT_FALSE(outer.try_lock());
        m_server.release(1);
        EXPECT_EQ(refused ? JOB_RESPONSE_SERVER_ERROR : JOB_RESPONSE_NOT_READY, run.get());
        // After either an accepted or a refused request the lock is free again. The test's own
        // try_lock succeeded, so it unlocks.
        ASSERT_TRUE(outer.try_lock());
        outer.unlock();
        // An empty filter stops holding, so the next case and test run freely.
        m_server.holdRequests("");
    }
}

// ---- resume information ----

TEST_F(BackupJobsTest, ResumeInformationByTheLookupsResult) {
    setEventResumeInfoLookup(scriptedLookup);
    struct Case {
        const char *name;
        int lookup;
        JobResponse result;
    };
    // The lookup's result decides the step's answer. 0 lets the chain go on, SERVER_ERROR becomes
    // server busy, both task codes mean the run is gone, and I/O errors and interruptions mean
    // unreachable.
    const Case cases[] = {
        {"found", 0, JOB_RESPONSE_FINISHED},
        {"refused", ChannelStatus::SERVER_ERROR, JOB_RESPONSE_SERVER_BUSY},
        {"task not found", ChannelStatus::TASK_NOT_FOUND, JOB_RESPONSE_RUN_GONE},
        {"task not listed", ChannelStatus::TASK_WAIT_FOR_FINISHED, JOB_RESPONSE_RUN_GONE},
        {"link lost", ChannelStatus::IO_ERROR, JOB_RESPONSE_SERVER_UNREACHABLE},
        {"interrupted", ChannelStatus::INTERRUPTED, JOB_RESPONSE_SERVER_UNREACHABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_scriptedLookup = c.lookup;
        BackupRestoreEvent e = backupEvent();
        e.running_task_id = 7001;
        e.disconnect_start_time = 1700000000;
        auto *tail = new TailJob;
        UpdateResumeInfoJob job(tail);
        EXPECT_EQ(c.result, runOnce(job, e));
        const bool went_on = c.result == JOB_RESPONSE_FINISHED;
        EXPECT_EQ(went_on ? 1 : 0, tail->calls);
        // Only on success is disconnect_start_time cleared and the lookup's resume info kept. On
        // any failure the event keeps its disconnect time and has empty resume info, even though
        // the lookup wrote some.
        EXPECT_EQ(went_on ? 0u : 1700000000u, e.disconnect_start_time);
        EXPECT_EQ(went_on ? "{\"scripted\": 1}" : "", e.resume_info);
    }

    // Without a lookup the step cannot know where the run stopped.
    setEventResumeInfoLookup(nullptr);
    BackupRestoreEvent e = backupEvent();
    UpdateResumeInfoJob job(new TailJob);
    EXPECT_EQ(JOB_RESPONSE_SERVER_UNREACHABLE, runOnce(job, e));
}

// ---- a whole backup event, run after run ----

TEST_F(BackupJobsTest, ABackupEventRunAgainAsksTheServerEachThingOnce) {
    // The chain starts with the cache volume: a Mac that has one, in the
    // test's folder (which holds the server's certificates too).
    vanetest::ScopedEnv root("HALCYRA_ROOT", m_dir.path());
    vanetest::MacSandbox mac(m_dir.path());
    std::string error;
    ASSERT_TRUE(mac.start("reserved-cache", error)) << error;
    BackupRestoreEventList *list = BackupRestoreEventList::getInstance();
    BackupRestoreEvent e = backupEvent();
    list->addEvent(e);
    // Behaves like the worker: it takes the queue's current event and runs the chain on a context
    // holding a copy of it. It copies the result back into e and returns the event to the queue to
    // be retried later.
    const auto runEvent = [&] {
        BackupRestoreEvent current;
        EXPECT_TRUE(list->getNextEvent(current));
        BackupContext context;
        context.setEventInfo(current);
        const JobResponse result = runBackupJobChain(&context);
        current = context.getEventInfo();
        e = current;
        list->returnEvent(current, EVENT_ACTION_RETRY_LATER);
        return result;
    };

    // The first run of a full backup keeps base version 0. It registers with the server, which
    // gives a running task id and version 1, and then waits.
    EXPECT_EQ(JOB_RESPONSE_NOT_READY, runEvent());
    EXPECT_EQ(0, e.base_version_id);
    EXPECT_NE(0u, e.running_task_id);
    EXPECT_EQ(1, e.version_id);
    EXPECT_EQ(JOB_RESPONSE_NOT_READY, runEvent());
    const std::vector<std::string> registered = {"get_base_version", "add_backup_task"};
    // The second run sent nothing new: the base version and the registration were each asked for
    // once in all.
    EXPECT_EQ(registered, sent());

    // The server runs the task and lists it with where an earlier try stopped.
    PObject listed;
    // The listed task carries the event's running task id and resume info, which the real-request
    // lookup copies onto the event.
    PObject element;
    element["id"] = static_cast<unsigned long long>(e.running_task_id);
    element["type"] = 0;
    element["status"] = RUNNING_TASK_RUNNING;
    element["backup_task"]["resume_info"] = "{\"disk_0.img\": {\"transfer_current\": \"4096\"}}";
    listed["running_task_list"].asArray().push_back(element);
    m_server.setReply("get_running_task", answer(listed));
    // A record for version 1 with an empty status, which the handshake attaches to the resumed
    // run.
    const uint64_t record = addRecord(kJobsTask, 1, "");
    // The queue hands out copies, so the event is taken out, marked running, and added back for
    // the next run to see.
    ASSERT_TRUE(list->getNextEvent(e));
    list->removeEvent(e);
    e.running_task_status = RUNNING_TASK_RUNNING;
    list->addEvent(e);

    // The record holds no snapshot for the resumed run to go on from, so the
    // snapshot step ends it; the server was asked nothing twice.
    EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runEvent());
    const std::vector<std::string> all = {"get_base_version", "add_backup_task",
                                          "get_running_task"};
    EXPECT_EQ(all, sent());
    // The third run took the version's record, the server's resume info and a cleared disconnect
    // time before the snapshot step ended it.
    EXPECT_EQ(record, e.snapshot_id);
    EXPECT_EQ("{\"disk_0.img\": {\"transfer_current\": \"4096\"}}", e.resume_info);
    EXPECT_EQ(0u, e.disconnect_start_time);
    // The sandbox is stopped explicitly so that a failure to stop it fails the test.
    EXPECT_TRUE(mac.stop(error)) << error;
}

} // namespace
