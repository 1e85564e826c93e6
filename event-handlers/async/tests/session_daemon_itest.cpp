// The real daemon in a simulated Mac, linked to the server double, keeping its
// session: heart beats that slow down while the server fails and recover, a
// server event pulled, run once and acknowledged, and the server's time zone.
#include "lib/protocol/pobject.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/daemon_process.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kSessionPassword[] = "Session-pw-3307";
// Every fixed wait of the daemon runs twenty times faster.
constexpr double kScale = 20;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class SessionDaemonTest : public vanetest::LinkedDaemonTest {
protected:
    SessionDaemonTest() : LinkedDaemonTest(kSessionPassword) {}

    std::string config(const std::string &key) const {
        const dbtest::Rows rows =
            dbtest::query(host(kWorkingSpace) + "/system-db.sqlite",
                          "SELECT value FROM system_table WHERE key = '" + key + "'");
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }
};

} // namespace

TEST_F(SessionDaemonTest, HeartBeatsSlowDownWhileTheServerFailsAndRecoverWhenItAnswers) {
    link();
    ASSERT_TRUE(m_server.waitUntil([&] { return requestsOf("heart_beat").size() >= 2; }));
    // Three heart beats fail in transport, then the server answers again. The
    // script is set while a beat waits in the server, so that beat is known
    // to be the first to fail whatever the machine's load.
    m_server.holdRequests("heart_beat");
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.heldCount() == 1; }, 30s));
    const size_t start = requestsOf("heart_beat").size() - 1;
    ServerDouble::Reply hangUp;
    hangUp.hangUp = true;
    m_server.setReplySequence("heart_beat", {hangUp, hangUp, hangUp});
    m_server.holdRequests("");
    m_server.release(1);
    // The failed beats and three after the server answered again.
    ASSERT_TRUE(
        m_server.waitUntil([&] { return requestsOf("heart_beat").size() >= start + 7; }, 60s));
    const auto beats = requestsOf("heart_beat");
    auto gapAfter = [&](size_t at) { return seconds(beats[at + 1].at - beats[at].at) * kScale; };
    // The daemon waits 10-12, 15-17 and 20-22 of its seconds after failures
    // 1, 2 and 3. A loaded machine only lengthens a wait, so only the lower
    // bounds are the daemon's; the half second allows for the server reading
    // the two beats at slightly different points of their arrival.
    const double lowest[] = {10, 15, 20};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("gap after failure " + std::to_string(i + 1));
        EXPECT_GE(gapAfter(start + i), lowest[i] - 0.5);
    }
    // Once the server answers, the beats come every 5-7 seconds again: a
    // daemon that kept any of its back-off would never wait less than 10. Of
    // three waits, at least one escapes a load burst.
    const double recovered =
        std::min({gapAfter(start + 3), gapAfter(start + 4), gapAfter(start + 5)});
    EXPECT_LT(recovered, lowest[0] - 0.5);
    EXPECT_NE(daemonLog().find("Failed to send heartbeat"), std::string::npos);
    EXPECT_EQ(requestsOf("heart_beat").back().request["driver_status"].asString(), "enable");
}

TEST_F(SessionDaemonTest, AServerEventIsPulledRunOnceAndAcknowledgedAndForeignCommandsNeverRun) {
    link();
    ASSERT_TRUE(m_server.waitUntil([&] { return !requestsOf("long_poll").empty(); }));
    PObject listNodes;
    listNodes["action"] = "act_client";
    listNodes["id"] = 77ull;
    listNodes["webapi_task"]["subaction"] = "list_nodes";
    listNodes["webapi_task"]["node_path"] = "/";
    PObject shutdown = listNodes;
    shutdown["id"] = 78ull;
    shutdown["webapi_task"]["subaction"] = "shutdown";
    m_server.raiseHasEvent({listNodes, listNodes, shutdown});

    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.doneEvents().size() >= 2; }))
        << daemonLog();
    std::vector<uint64_t> done = m_server.doneEvents();
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, (std::vector<uint64_t>{77, 78}));
    const std::string log = daemonLog();
    EXPECT_NE(log.find("Server event 78 (command 'shutdown') is not run"), std::string::npos);
    EXPECT_EQ(ask(R"({"action": "get_status"})")["status"].asInteger(), 8192u)
        << "the daemon is still running";
    // The poll after the pull names the highest id seen.
    ASSERT_TRUE(m_server.waitUntil(
        [&] { return requestsOf("long_poll").back().request["last_event_id"].asUInt64() == 78; }));
    EXPECT_EQ(requestsOf("pull_event").size(), 1u);
}

// A restarted daemon logs in again and starts its long poll before the
// event can reach it: on a loaded machine that takes longer than the usual
// patience.
constexpr std::chrono::seconds kLoadedMachinePatience{60};

TEST_F(SessionDaemonTest, TheServerTimeZoneIsStoredAndItsClockDifferenceApplied) {
    PObject zone;
    zone["timezone"] = "3600";
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    zone["epoch"] = std::to_string(now + 1000);
    m_server.setReply("get_timezone", {zone});
    link();
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return config("server_timediff") != "<none>" && config("server_timediff") != ""; },
        kLoadedMachinePatience));
    // The daemon reads its clock a little after the server's epoch was made
    // (more on a loaded machine), so the difference is at most 1000 and a
    // little less only by that delay.
    const long long diff = std::stoll(config("server_timediff"));
    EXPECT_GE(diff, 1000 - 60);
    EXPECT_LE(diff, 1001);
    EXPECT_EQ(config("server_timeoffset"), std::to_string(3600 + diff));

    // A restarted daemon applies the stored difference while the server
    // refuses to tell it again: a log the server sends lands in the local log
    // stamped with the server's clock.
    stopDaemon();
    m_server.setReply("get_timezone", {ServerDouble::errorAnswer(4000, "not now")});
    startDaemon();
    PObject entry;
    entry["type"] = 7019;
    entry["event"] = R"({"code": 4106})";
    PObject logs;
    logs = PObject::array_type{entry};
    PObject reply;
    reply["logs"] = logs;
    m_server.setReply("get_log", {reply});
    PObject getLog;
    getLog["action"] = "get_log";
    getLog["id"] = 90ull;
    m_server.raiseHasEvent({getLog});
    const std::string logDb = host(kWorkingSpace) + "/log-db.sqlite";
    dbtest::Rows rows;
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            rows = dbtest::query(logDb, "SELECT time FROM log_table WHERE type = 7019");
            return !rows.empty();
        },
        kLoadedMachinePatience));
    const long long stamped = std::stoll(rows[0][0]);
    EXPECT_GE(stamped, now + 1000 - 60);
    EXPECT_LE(stamped, now + 1100);
}
