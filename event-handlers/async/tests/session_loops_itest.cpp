// The session loops of a linked agent against the server double, in process:
// the heart beat's back-off, long poll and event pull, the done-event report,
// log upload, server logs and the time zone.
#include "event-handlers/async/auth_handler.h"
#include "event-handlers/async/done_event_report_handler.h"
#include "event-handlers/async/get_log_handler.h"
#include "event-handlers/async/log_report_handler.h"
#include "event-handlers/async/long_poll_handler.h"
#include "event-handlers/async/pull_event_handler.h"
#include "event-handlers/async/routine_handler.h"
#include "event-handlers/async/update_timezone_handler.h"

#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "macsim/clock.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/server/server_double.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"
#include "threads/async_event_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vanetest::ServerDouble;
using namespace std::chrono_literals;

// Registered for the account "alice" on the server double in SetUp and sent by the login, so the
// two must stay equal or the login fails.
const char kLoopsPassword[] = "Pw-7781-loops";

// Every handler shares this singleton, and it outlives each test, so reset() has to clear what one
// test leaves in it before the next one logs in.
BackupDataManager *loopsState() {
    return BackupDataManager::getInstance();
}

// Builds the smallest server event: an action and an id. The pull test expects the id to be copied
// into the queued command's server_event_id, to be used to skip repeats and to be acknowledged
// through the done list.
PObject loopsServerEvent(const std::string &action, unsigned long long id) {
    PObject event;
    event["action"] = action;
    event["id"] = id;
    return event;
}

// The pull test expects list_nodes to be queued with the webapi_task object as its content, so it
// checks node_path "/Users" and the subaction there.
PObject webApiEvent(const std::string &subaction, unsigned long long id) {
    PObject event = loopsServerEvent("act_client", id);
    event["webapi_task"]["subaction"] = subaction;
    event["webapi_task"]["node_path"] = "/Users";
    return event;
}

// Every waiting command, taken out of the queue and removed.
std::vector<AsyncEvent> drainQueue() {
    std::vector<AsyncEvent> events;
    AsyncEvent event;
    // getNextEvent does not hand out the same event twice (the pull test's own loop ends without
    // removing anything). removeEvent also drops each event from the list, so a later step finds
    // it empty.
    while (AsyncEventList::getInstance()->getNextEvent(event)) {
        events.push_back(event);
        AsyncEventList::getInstance()->removeEvent(event.id);
    }
    return events;
}

// The fixed time lets the log test compare log_time exactly with 1700000000. The int type lets
// tests pass raw codes such as 6021 without naming the enum.
LogData logOf(int type, const std::string &event, bool force = false) {
    LogData log;
    log.type = static_cast<vanenvk::LogType>(type);
    log.event = event;
    log.time = 1700000000;
    log.force_upload = force;
    return log;
}

// Each test gets its own temporary directory, databases, certificates and server double, and
// starts already logged in as "alice" through the real AuthHandler.
class SessionLoopsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both databases must exist before the login runs.
        ASSERT_EQ(SystemDB::initialize(m_dir.file("system-db.sqlite")), 0);
        ASSERT_EQ(LogDB::initialize(m_dir.file("log-db.sqlite")), 0);
        // With ssl_allow_untrust false, the login succeeds only if the double's certificate checks
        // out against this test CA.
        Channel::SetVerifyCAPath(m_certs.caFile);
        m_server.addAccount({"alice", kLoopsPassword, "", false});
        // Clears singleton state left by the previous test before the login writes its token and
        // connection info.
        reset();
        PObject content;
        content["subaction"] = "auth_by_password";
        content["address"] = "127.0.0.1:" + std::to_string(m_server.port());
        content["port"] = static_cast<int>(m_server.port());
        content["username"] = "alice";
        content["password"] = kLoopsPassword;
        content["ssl_allow_untrust"] = false;
        AsyncEvent login;
        login.type = "auth";
        login.retry = false;
        login.content = content;
        AuthHandler handler;
        // A nonzero result here means the login failed, and every later step would fail with it.
        ASSERT_EQ(handler.handle(login), 0);
        // Whatever the login queued is taken out and the list cleared, so each test starts with an
        // empty queue.
        drainQueue();
        AsyncEventList::getInstance()->clearAllEvents();
    }
    // The abort flag is set first so that every loop thread leaves its handle() and can be joined.
    // Joining has to come before the databases are destroyed, which the threads may still use. The
    // flag is cleared again so the next test's loops run.
    void TearDown() override {
        loopsState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
        for (std::thread &loop : m_loops) {
            loop.join();
        }
        loopsState()->setServiceAbort(false, ABORT_REASON_NONE);
        reset();
        LogDB::destroy();
        SystemDB::destroy();
    }
    // Clears all shared static and singleton state, including LogReportHandler's refusal count and
    // LongPollHandler's pacing. Without that, a refusal or a poll from an earlier test would
    // change how the next one behaves.
    void reset() {
        ConnectionManager::getInstance().clearConnectionInfo();
        loopsState()->setToken("");
        loopsState()->setServiceData(BackupDataManager::TYPE_BOTH, SERVICE_STATUS_NONE, PObject());
        loopsState()->setServerTimeOffset("");
        loopsState()->setServerTimeDiff(0);
        AsyncEventList::getInstance()->clearAllEvents();
        UploadLogManager::getInstance()->clear();
        LogReportHandler::resetRefusals();
        LongPollHandler::resetPacing();
    }

    // Constructs the handler on its own thread and runs its loop with an empty event. The thread
    // goes into m_loops, and TearDown joins it after raising the abort flag.
    template <typename Handler> void startLoop() {
        m_loops.emplace_back([] {
            Handler handler;
            handler.handle(AsyncEvent());
        });
    }
    // Runs one handler synchronously on the test thread and returns its result code (0 or -1 in
    // these tests).
    template <typename Handler> static int runOnce(const AsyncEvent &event = AsyncEvent()) {
        Handler handler;
        return handler.handle(event);
    }

    // Copies out the requests the server double received with the given action, in the order of
    // its journal.
    std::vector<PObject> requestsOf(const std::string &action) const {
        std::vector<PObject> found;
        for (const auto &received : m_server.journal()) {
            if (received.request["action"].asString() == action) {
                found.push_back(received.request);
            }
        }
        return found;
    }

    // Reads the current connection info, changes only the version fields and writes it back, so
    // the proxy and address set by the login are kept. The handlers then believe they talk to a
    // server of that version.
    void setServerVersion(int major, int minor, int mini, int64_t build) {
        ConnectionInfo link;
        ProxyInfo proxy;
        ConnectionManager::getInstance().getConnectionInfo(link, proxy);
        link.major = major;
        link.minor = minor;
        link.mini = mini;
        link.build_number = build;
        ConnectionManager::getInstance().setConnectionInfo(link, proxy);
    }

    // Members are built in declaration order: m_certs needs m_dir's path, and m_server needs
    // m_certs' files, so these three must stay in this order.
    vanetest::TempDir m_dir;
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "127.0.0.1", {"127.0.0.1"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    std::vector<std::thread> m_loops;
};

} // namespace

TEST_F(SessionLoopsTest,
       PulledEventsBecomeTheirLocalCommandsOnceAndForeignOnesAreOnlyAcknowledged) {
    // Captures the daemon's log text so that the message about the unrun command can be found.
    vanetest::LogCapture log;
    // This event type carries task_id and version_id, which the queued command has to copy
    // (checked below as 7 and 9).
    PObject result = loopsServerEvent("get_running_task_result", 13);
    result["task_id"] = 7;
    result["version_id"] = 9;
    // Twelve events with eleven distinct ids, 10 to 20; id 10 comes again at the end. Shutdown
    // (19) and format_disk (20) must not be queued.
    m_server.raiseHasEvent(
        {loopsServerEvent("change_task", 10), loopsServerEvent("update_running_task", 11),
         webApiEvent("list_nodes", 12), result, loopsServerEvent("update_agent", 14),
         loopsServerEvent("get_log", 15), loopsServerEvent("upload_debug", 16),
         loopsServerEvent("update_backup_bandwidth", 17), loopsServerEvent("get_notification", 18),
         webApiEvent("shutdown", 19), loopsServerEvent("format_disk", 20),
         loopsServerEvent("change_task", 10)});
    ASSERT_EQ(runOnce<PullEventHandler>(), 0);

    // An empty content skips the JSON comparison. "null" means the command was queued with empty
    // content.
    struct Expected {
        const char *type;
        uint64_t serverId;
        bool retry;
        std::string content;
    };
    // Nine commands for eleven ids. change_task is queued as update_task, update_agent gets the
    // subaction "start", and three types are queued with retry false.
    const std::vector<Expected> expected = {
        {"update_task", 10, true, "null"},
        {"update_running_task", 11, true, "null"},
        {"list_nodes", 12, true, ""},
        {"get_running_task_result", 13, true, "null"},
        {"update_agent", 14, false, "{\"subaction\": \"start\"}"},
        {"get_log", 15, true, "{\"subaction\": \"get_log\"}"},
        {"upload_debug", 16, false, "null"},
        {"update_backup_bandwidth", 17, false, "null"},
        {"get_notification", 18, true, "null"},
    };
    std::vector<AsyncEvent> queued;
    AsyncEvent event;
    // Collects without removing: the exact count checked below proves that the repeat of id 10 was
    // not queued a second time.
    while (AsyncEventList::getInstance()->getNextEvent(event)) {
        queued.push_back(event);
    }
    ASSERT_EQ(queued.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].type);
        EXPECT_EQ(queued[i].type, expected[i].type);
        EXPECT_EQ(queued[i].server_event_id, expected[i].serverId);
        EXPECT_EQ(queued[i].retry, expected[i].retry);
        EXPECT_FALSE(queued[i].unique);
        // list_nodes is skipped here because its content is the webapi_task object, whose fields
        // are checked one by one below.
        if (!expected[i].content.empty()) {
            EXPECT_EQ(queued[i].content.toJsonString(), expected[i].content);
        }
    }
    EXPECT_EQ(queued[2].content["node_path"].asString(), "/Users");
    EXPECT_EQ(queued[2].content["subaction"].asString(), "list_nodes");
    EXPECT_EQ(queued[3].task_id, 7u);
    EXPECT_EQ(queued[3].version_id, 9u);

    // A daemon command or an unknown action is never run, but acknowledged.
    std::set<uint64_t> done;
    // Only the ids that were acknowledged without being run are done at this point. The queued
    // commands' ids are not yet done, because nothing has removed them.
    AsyncEventList::getInstance()->getDoneServerIds(done);
    EXPECT_EQ(done, (std::set<uint64_t>{19, 20}));
    EXPECT_NE(log.text().find("Server event 19 (command 'shutdown') is not run"),
              std::string::npos);
    // The highest id seen is 20, even though the last event in the reply was id 10.
    EXPECT_EQ(AsyncEventList::getInstance()->getLastServerEventId(), 20u);

    // The next pull lists every id received, and the same ids again queue nothing.
    m_server.raiseHasEvent({loopsServerEvent("change_task", 10), webApiEvent("list_nodes", 12)});
    ASSERT_EQ(runOnce<PullEventHandler>(), 0);
    EXPECT_FALSE(AsyncEventList::getInstance()->getNextEvent(event));
    const std::vector<PObject> pulls = requestsOf("pull_event");
    ASSERT_EQ(pulls.size(), 2u);
    // The request lists each of the eleven distinct ids once, the unrun 19 and 20 included,
    // running from 10 at the front to 20 at the back.
    const PObject::array_type &listed = pulls[1]["event_list"].asArray();
    ASSERT_EQ(listed.size(), 11u);
    EXPECT_EQ(listed.front().asUInt64(), 10u);
    EXPECT_EQ(listed.back().asUInt64(), 20u);

    // An error reply queues nothing and counts as done; a failed request does not.
    m_server.setReply("pull_event", {ServerDouble::errorAnswer(4000, "busy")});
    EXPECT_EQ(runOnce<PullEventHandler>(), 0);
    m_server.goDown();
    EXPECT_EQ(runOnce<PullEventHandler>(), -1);
    m_server.comeBack();
}

// Adds up the heart beat's waits between the beats the server read, and stops
// the loop once it has read `lastBeat` of them: time moves only by the
// daemon's own sleeps, so the waits are exact on any machine.
class BeatClock : public macsim::FakeClock {
public:
    // m_server is declared before m_earlier, so countBeats can use it in this initializer. Beats
    // sent by earlier cases are excluded from the count.
    BeatClock(const ServerDouble &server, size_t lastBeat)
        : m_server(server), m_last(lastBeat), m_earlier(countBeats()) {}
    // Fake time moves on first, and then the wait is charged to the latest new beat. Waits before
    // the first new beat are not recorded. For example, after the first failed beat every chunk
    // the loop sleeps adds to m_waits[0] until beat 2 appears in the journal.
    void sleepFor(std::chrono::nanoseconds duration) override {
        FakeClock::sleepFor(duration);
        const size_t beats = countBeats() - m_earlier;
        if (beats == 0) {
            return;
        }
        // Beats that went out with no sleep between them keep a wait of 0.
        if (m_waits.size() < beats) {
            m_waits.resize(beats, 0);
        }
        m_waits[beats - 1] += std::chrono::duration<double>(duration).count();
        // The flag is raised on every sleep after the limit is reached. The test clears it again
        // once run() returns.
        if (beats >= m_last) {
            loopsState()->setServiceAbort(true, ABORT_REASON_SERVICE_STOP);
        }
    }
    // Seconds waited after each beat.
    const std::vector<double> &waits() const { return m_waits; }

private:
    // Scans the whole journal on each call, since the number of beats is all that is needed.
    size_t countBeats() const {
        size_t beats = 0;
        for (const auto &received : m_server.journal()) {
            beats += received.request["action"].asString() == "heart_beat" ? 1 : 0;
        }
        return beats;
    }
    const ServerDouble &m_server;
    size_t m_last;
    size_t m_earlier;
    std::vector<double> m_waits;
};

TEST_F(SessionLoopsTest, HeartBeatsBackOffFiveSecondsPerFailureAndResetOnASuccess) {
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    PObject transportError;
    transportError["error"]["code"] = 53248;
    PObject tokenUnknown;
    tokenUnknown["error"]["code"] = 4106;
    // Each case installs its own reply script and service status before one synchronous run of the
    // heart beat loop.
    struct Case {
        const char *name;
        std::vector<ServerDouble::Reply> script;
        // The service status while the beats go out (null: idle).
        PObject errorContent;
        std::vector<double> lowest; // of the wait after each beat, up to 2 more
        size_t beats;               // the clock stops the loop after so many
        bool endsByItself;          // after one beat, without waiting
    };
    // First case: three failures wait 10, 15 and 20, then two successes wait 5 each, which makes 6
    // beats with waits checked after the first 5. Second case: every beat is answered, yet the
    // error status alone makes the waits grow. Third case: the loop stops after one beat and never
    // sleeps.
    const std::vector<Case> cases = {
        {"transport failures, then answers",
         {hangUp, hangUp, hangUp},
         PObject(),
         {10, 15, 20, 5, 5},
         6,
         false},
        {"answered while the service is in its error state",
         {},
         transportError,
         {10, 15, 20},
         4,
         false},
        {"a dead token ends the loop at once", {}, tokenUnknown, {}, 2, true},
    };
    // Cases run one after another on the same server, so the counts are taken relative to
    // `earlier`.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t earlier = requestsOf("heart_beat").size();
        m_server.setReplySequence("heart_beat", c.script);
        loopsState()->setServiceData(
            BackupDataManager::TYPE_SERVICE,
            c.errorContent.isNull() ? SERVICE_STATUS_IDLE : SERVICE_STATUS_ERROR, c.errorContent);
        BeatClock clock(m_server, c.beats);
        // The clock must be removed before `clock` goes out of scope at the end of the iteration.
        // The abort flag must be cleared, or the next case's run() would stop at once.
        macsim::setClock(&clock);
        HeartBeatRunner(0).run();
        macsim::setClock(nullptr);
        loopsState()->setServiceAbort(false, ABORT_REASON_NONE);

        // Exactly c.beats beats are expected: once the clock raises the abort flag, the loop sends
        // no further beat.
        EXPECT_EQ(requestsOf("heart_beat").size() - earlier, c.endsByItself ? 1 : c.beats);
        const std::vector<double> &waits = clock.waits();
        if (c.endsByItself) {
            EXPECT_TRUE(waits.empty());
        }
        ASSERT_GE(waits.size(), c.lowest.size());
        for (size_t i = 0; i < c.lowest.size(); ++i) {
            SCOPED_TRACE("wait after beat " + std::to_string(i + 1));
            EXPECT_GE(waits[i], c.lowest[i]);
            // Each expected wait is its lower bound plus up to 2 seconds, for example between 10
            // and 12 after the first failure.
            EXPECT_LE(waits[i], c.lowest[i] + 2);
        }
    }
}

TEST_F(SessionLoopsTest, LongPollHasEventsPulledAcknowledgedAndStopsOnAFailure) {
    // The server holds each poll for 200 ms before it answers.
    m_server.setLongPollHold(200ms);
    // Read before the loop starts, because the first poll has to carry it.
    const uint64_t lastSeen = AsyncEventList::getInstance()->getLastServerEventId();
    startLoop<LongPollHandler>();
    startLoop<DoneEventReportHandler>();
    ASSERT_TRUE(m_server.waitUntil([&] { return !requestsOf("long_poll").empty(); }));
    EXPECT_EQ(requestsOf("long_poll")[0]["last_event_id"].asUInt64(), lastSeen);
    EXPECT_EQ(requestsOf("long_poll")[0]["timeout"].asUInt64(), 400u);

    // Two events with the same id: the pull must queue a single command.
    m_server.raiseHasEvent({webApiEvent("list_nodes", 41), webApiEvent("list_nodes", 41)});
    // This test acts as the worker: it runs the pull and the command it queued.
    AsyncEvent pull;
    // The long poll loop answers "has events" by queuing a pull_event with retry true, which this
    // test then runs itself as the worker would.
    ASSERT_TRUE(
        vanetest::waitUntil([&] { return AsyncEventList::getInstance()->getNextEvent(pull); }));
    ASSERT_EQ(pull.type, "pull_event");
    EXPECT_TRUE(pull.retry);
    // Counted before the pull, so the check below sees a poll sent after it.
    const size_t pollsBefore = requestsOf("long_poll").size();
    ASSERT_EQ(runOnce<PullEventHandler>(pull), 0);
    AsyncEventList::getInstance()->removeEvent(pull.id);
    std::vector<AsyncEvent> commands = drainQueue();
    ASSERT_EQ(commands.size(), 1u) << "the repeated id is queued once";
    EXPECT_EQ(commands[0].server_event_id, 41u);

    // Removing the command in drainQueue marks id 41 done, and the DoneEventReportHandler loop
    // then reports it to the server.
    ASSERT_TRUE(
        m_server.waitUntil([&] { return m_server.doneEvents() == std::vector<uint64_t>{41}; }));
    ASSERT_TRUE(m_server.waitUntil([&] { return requestsOf("long_poll").size() > pollsBefore; }));
    EXPECT_EQ(requestsOf("long_poll").back()["last_event_id"].asUInt64(), 41u);
    std::set<uint64_t> ids;
    ASSERT_TRUE(vanetest::waitUntil([&] {
        AsyncEventList::getInstance()->getServerIds(ids);
        return ids.empty();
    })) << "an acknowledged id is forgotten";

    // A failed poll ends the loop.
    m_server.goDown();
    // The long poll thread was started first, so it is front. It is joined here and erased so that
    // TearDown does not join it again. The done-report loop keeps running until TearDown aborts
    // it.
    ASSERT_TRUE(vanetest::waitUntil([&] {
        return m_server.journal().empty() ||
               AsyncEventList::getInstance()->hasEventType("pull_event") == false;
    }));
    m_loops.front().join();
    m_loops.erase(m_loops.begin());
    m_server.comeBack();
}

TEST_F(SessionLoopsTest, AServerThatAnswersAtOnceIsPolledAtMostOnceASecond) {
    // With no hold, only the loop's own pacing limits the polls: over 1.5 s that allows a poll at
    // once, one about a second later and, at the edge, a third.
    m_server.setLongPollHold(0ms);
    startLoop<LongPollHandler>();
    std::this_thread::sleep_for(1500ms);
    const size_t polls = requestsOf("long_poll").size();
    EXPECT_GE(polls, 2u);
    EXPECT_LE(polls, 3u);

    // After a failed poll the next loop waits too.
    m_server.goDown();
    // The failed poll ends the only running loop. Pacing is not reset here, so the new loop below
    // must still wait about a second before it polls.
    for (std::thread &loop : m_loops) {
        loop.join();
    }
    m_loops.clear();
    m_server.comeBack();
    const size_t before = requestsOf("long_poll").size();
    const auto start = std::chrono::steady_clock::now();
    startLoop<LongPollHandler>();
    ASSERT_TRUE(m_server.waitUntil([&] { return requestsOf("long_poll").size() > before; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(SessionLoopsTest, ADoneEventReportRefusedKeepsItsIdsForTheNextReport) {
    AsyncEvent event;
    event.type = "get_notification";
    event.server_event_id = 5;
    // Adding and removing an event with a server id marks id 5 as done, as the set check below
    // confirms.
    AsyncEventList::getInstance()->addEvent(event);
    AsyncEventList::getInstance()->removeEvent(event.id);
    m_server.setReply("done_event", {ServerDouble::errorAnswer(4000, "later")});
    // The refused report keeps id 5 in the done set for a later report, and the one request sent
    // carries it first.
    EXPECT_EQ(runOnce<DoneEventReportHandler>(), 0) << "the loop ends on the error";
    std::set<uint64_t> done;
    AsyncEventList::getInstance()->getDoneServerIds(done);
    EXPECT_EQ(done, std::set<uint64_t>{5});
    const std::vector<PObject> reports = requestsOf("done_event");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["done_events"][size_t(0)].asUInt64(), 5u);
}

TEST_F(SessionLoopsTest, LogsReachTheServerTranslatedOnceAndRefusedOnesRetryThenDrop) {
    vanetest::LogCapture log;
    // An older server: 6021 is rewritten to 6011 and 7100 is unknown to it.
    setServerVersion(2, 5, 0, 2630);
    UploadLogManager *queue = UploadLogManager::getInstance();
    queue->insertResultDetailLog(logOf(6021, R"({"running_task_id": 3})"));
    queue->insertResultDetailLog(logOf(7100, R"({"running_task_id": 3})"));
    queue->insertActivityLog(logOf(1101, R"({"task_id": 8})"));
    queue->insertActivityLog(logOf(1102, R"({"name": "x"})", true));

    // Refused: everything goes back as it was written, not yet translated.
    m_server.setReply("log_report", {ServerDouble::errorAnswer(4000, "busy")});
    // One try fewer than kMaxRefusals, so the batch is refused but never dropped. Every try sends
    // the result_detail batch alone, and its log reads 6011 each time.
    for (int refusal = 1; refusal < LogReportHandler::kMaxRefusals; ++refusal) {
        EXPECT_EQ(runOnce<LogReportHandler>(), 0);
    }
    std::vector<PObject> sent = requestsOf("log_report");
    ASSERT_EQ(sent.size(), size_t(LogReportHandler::kMaxRefusals - 1));
    for (const PObject &request : sent) {
        EXPECT_EQ(request["subaction"].asString(), "result_detail");
        ASSERT_EQ(request["logs"].asArray().size(), 1u);
        EXPECT_EQ(request["logs"][size_t(0)]["log_type"].asInt64(), 6011) << "translated once";
    }

    m_server.setReply("log_report", {ServerDouble::emptyMap()});
    // Once accepted, the result details go out first and then the activity logs, as the last two
    // requests.
    startLoop<LogReportHandler>();
    ASSERT_TRUE(
        m_server.waitUntil([&] { return requestsOf("log_report").size() >= sent.size() + 2; }));
    sent = requestsOf("log_report");
    const PObject &details = sent[sent.size() - 2];
    EXPECT_EQ(details["subaction"].asString(), "result_detail");
    ASSERT_EQ(details["logs"].asArray().size(), 1u);
    EXPECT_EQ(details["logs"][size_t(0)]["log_type"].asInt64(), 6011);
    // running_task_id is read from the event JSON, and the whole event text is also sent as
    // other_params.
    EXPECT_EQ(details["logs"][size_t(0)]["running_task_id"].asInt64(), 3);
    EXPECT_EQ(details["logs"][size_t(0)]["other_params"].asString(), R"({"running_task_id": 3})");
    const PObject &activities = sent.back();
    EXPECT_EQ(activities["subaction"].asString(), "activity_log");
    ASSERT_EQ(activities["logs"].asArray().size(), 2u);
    EXPECT_EQ(activities["logs"][size_t(0)]["task_id"].asInt64(), 8);
    EXPECT_EQ(activities["logs"][size_t(0)]["force_upload"].asInt64(), 0);
    // An activity without a task_id is sent with 0.
    EXPECT_EQ(activities["logs"][size_t(1)]["task_id"].asInt64(), 0);
    EXPECT_EQ(activities["logs"][size_t(1)]["force_upload"].asInt64(), 1);
    EXPECT_EQ(activities["logs"][size_t(1)]["log_time"].asUInt64(), 1700000000u);
}

TEST_F(SessionLoopsTest, ABatchRefusedEveryTimeIsDroppedAfterTheLastTry) {
    vanetest::LogCapture log;
    UploadLogManager *queue = UploadLogManager::getInstance();
    m_server.setReply("log_report", {ServerDouble::errorAnswer(4000, "never")});
    queue->insertActivityLog(logOf(1101, R"({"task_id": 8})"));
    // Each refused try ends its loop; the last one drops the batch and goes on.
    const std::string dropped = "Dropping 1 activity logs the server refused 3 times";
    // The loop is bounded at twice kMaxRefusals. Each try runs on a new thread because a refused
    // try ends its loop.
    for (int attempt = 0; attempt < 2 * LogReportHandler::kMaxRefusals; ++attempt) {
        // Held by shared_ptr so the thread's copy outlives this iteration. The thread is joined
        // later in TearDown.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        m_loops.emplace_back([ended] {
            LogReportHandler handler;
            handler.handle(AsyncEvent());
            *ended = true;
        });
        // The dropping try goes on instead of ending, so the wait also stops once the drop message
        // is logged.
        ASSERT_TRUE(vanetest::waitUntil(
            [&] { return *ended || log.text().find(dropped) != std::string::npos; }));
        if (log.text().find(dropped) != std::string::npos) {
            break;
        }
    }
    EXPECT_NE(log.text().find(dropped), std::string::npos) << log.text();
}

TEST_F(SessionLoopsTest, AFailedUploadPutsEveryLogBackInOrder) {
    UploadLogManager *queue = UploadLogManager::getInstance();
    for (int i = 1; i <= 3; ++i) {
        queue->insertResultDetailLog(
            logOf(1101, R"({"running_task_id": )" + std::to_string(i) + "}"));
    }
    queue->insertActivityLog(logOf(1101, R"({"task_id": 8})"));
    m_server.setReply("log_report", {ServerDouble::emptyMap(), 0, -1, true});
    // The handler still returns 0 although the upload failed.
    EXPECT_EQ(runOnce<LogReportHandler>(), 0);
    // Inserted after the failed upload, this log must come after the three that went back, so the
    // returned logs keep their place at the front of the queue.
    queue->insertResultDetailLog(logOf(1101, R"({"running_task_id": 4})"));
    std::list<LogData> details;
    // 100 is more than enough to read every waiting detail at once.
    queue->getUploadResultDetailLog(details, 100);
    std::vector<std::string> events;
    for (const LogData &entry : details) {
        events.push_back(entry.event);
    }
    EXPECT_EQ(events,
              (std::vector<std::string>{R"({"running_task_id": 1})", R"({"running_task_id": 2})",
                                        R"({"running_task_id": 3})", R"({"running_task_id": 4})"}));
    std::list<LogData> activities;
    queue->getUploadActivityLog(activities);
    EXPECT_EQ(activities.size(), 1u);
}

TEST_F(SessionLoopsTest, ServerLogsOfKnownTypesReachTheLocalLog) {
    vanetest::LogCapture log;
    PObject reply;
    PObject known;
    known["type"] = 7019;
    known["event"] = R"({"code": 4106})";
    PObject unknown;
    unknown["type"] = 123;
    unknown["event"] = "{}";
    PObject logs;
    logs = PObject::array_type{known, unknown};
    reply["logs"] = logs;
    m_server.setReply("get_log", {reply});
    // Type 7019 is stored. Type 123 only causes the "unknown log type" message, and the handler
    // still returns 0.
    EXPECT_EQ(runOnce<GetLogHandler>(), 0);
    EXPECT_NE(log.text().find("Get unknown log type, "), std::string::npos);

    m_server.setReply("get_log", {ServerDouble::errorAnswer(4000, "no")});
    // An error answer makes the handler return -1 and log the failure.
    EXPECT_EQ(runOnce<GetLogHandler>(), -1);
    EXPECT_NE(log.text().find("GetLogHandler Failed to update running task result"),
              std::string::npos);
}

TEST_F(SessionLoopsTest, TheServerTimeZoneAndClockDifferenceAreStored) {
    vanetest::LogCapture log;
    struct Case {
        const char *timezone;
        long long ahead; // seconds the server clock is ahead
        int result;
        const char *offset; // expected stored offset; nullptr: diff-dependent
        bool checksMissedSchedule;
        bool notReady;
    };
    // The cases share stored state and run in order, each one changing the offset left by the
    // previous one. A difference of 120 or -60 seconds leaves the diff at 0, while 1000 seconds is
    // stored. The garbage case returns -1 and keeps -36000.
    const Case cases[] = {
        {"3600", 120, 0, "3600", false, true},    // first value: no check yet
        {"3600", 0, 0, "3600", false, false},     // the same: nothing changes
        {"7200", -60, 0, "7200", true, false},    // a shift within three hours
        {"-36000", 0, 0, "-36000", false, false}, // a zone change
        {"36x", 0, -1, "-36000", false, false},   // garbage stores nothing
        {"3600", 1000, 0, nullptr, false, false}, // the clocks disagree (and a zone change)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.timezone);
        const std::string before = log.text();
        PObject reply;
        reply["timezone"] = c.timezone;
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        reply["epoch"] = std::to_string(now + c.ahead);
        m_server.setReply("get_timezone", {reply});
        ASSERT_EQ(runOnce<UpdateTimezoneHandler>(), c.result);
        // Only the log text written during this case.
        const std::string added = log.text().substr(before.size());
        std::string stored;
        ASSERT_EQ(SystemDB::getConfig("server_timeoffset", stored), 0);
        // The value in the database and the value in memory must agree.
        EXPECT_EQ(stored, loopsState()->getServerTimeOffset());
        std::string storedDiff;
        ASSERT_EQ(SystemDB::getConfig("server_timediff", storedDiff), 0);
        if (c.offset != nullptr) {
            EXPECT_EQ(stored, c.offset);
            EXPECT_EQ(loopsState()->getServerTimeDiff(), 0);
        } else {
            // The diff may differ from 1000 by one second if the clock ticks between building the
            // reply and reading it. The offset is then 3600 plus that diff, for example 4600.
            const int64_t diff = loopsState()->getServerTimeDiff();
            EXPECT_GE(diff, 999);
            EXPECT_LE(diff, 1001);
            EXPECT_EQ(stored, std::to_string(3600 + diff));
            EXPECT_EQ(storedDiff, std::to_string(diff));
        }
        EXPECT_EQ(added.find("checkMissSchedule start") != std::string::npos,
                  c.checksMissedSchedule);
        EXPECT_EQ(added.find("server time offset is not yet ready") != std::string::npos,
                  c.notReady);
        if (c.result != 0) {
            EXPECT_NE(added.find("Failed to update parse server time info"), std::string::npos);
        }
    }
    // The log message must carry both the error code and its message.
    m_server.setReply("get_timezone", {ServerDouble::errorAnswer(4006, "no zone")});
    EXPECT_EQ(runOnce<UpdateTimezoneHandler>(), -1);
    EXPECT_NE(log.text().find("get timezone failed (4006: 'no zone')"), std::string::npos);
}
