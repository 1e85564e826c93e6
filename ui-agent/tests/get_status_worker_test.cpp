/*
 * Tests GetStatusWorker's once-a-second get_status poll against a scripted daemon double from
 * DaemonLinkTest. SetUp records every sigNotifyStatusChange as a Notification, so tests can check
 * the previous and current status and the content sent with them. Tests also read the
 * ServiceStatusManager singleton for the stored status, connection and log id. The communicator
 * and the worker live in OnThread wrappers. Tests start the poll, wait with events flowing and
 * stop it, and TearDown stops it again so no tick outlives the fixture.
 */
#include "ui-agent/common/get_status_worker.h"

#include "ui-agent/common/service_communicator.h"
#include "ui-agent/tests/daemon_link_fixture.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QSignalSpy>

#include <tuple>
#include <vector>

namespace vaneuitest {
namespace {

using vanetest::DaemonDouble;

// One captured status change: the stored status before, the reply's status and its content.
struct Notification {
    ServiceStatus previous;
    ServiceStatus current;
    PObject content;
};

class GetStatusWorkerTest : public DaemonLinkTest {
protected:
    void SetUp() override {
        DaemonLinkTest::SetUp();
        QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigNotifyStatusChange,
                         &m_context, [this](ServiceStatus previous, ServiceStatus current,
                                            PObject content) {
                             m_notifications.push_back({previous, current, content});
                         });
    }
    void TearDown() override {
        // The poll stops before the base tears down the daemon link it sends through.
        m_poll->stop();
        DaemonLinkTest::TearDown();
    }

    // The smallest connection object the tests store: address, username and port 5510.
    static PObject linked(const std::string &address) {
        PObject connection;
        connection["address"] = address;
        connection["username"] = "alice";
        connection["port"] = 5510;
        return connection;
    }

    // The poll's timer belongs to this thread: wait with its events flowing.
    bool waitForRequests(size_t n, int timeoutMs) {
        // Counts every request the double received, whatever its action.
        return waitFor([&] { return m_daemon.requests().size() >= n; }, timeoutMs);
    }

    OnThread<ServiceCommunicator> m_link;
    OnThread<GetStatusWorker> m_poll;
    QObject m_context;
    std::vector<Notification> m_notifications;
};

TEST_F(GetStatusWorkerTest, FirstPollGoesOutAfterOneSecondWithTheStoredLogId) {
    ASSERT_EQ(m_daemon.start(), 0);
    // The stored id 41 must appear as log_id in the request.
    ServiceStatusManager::getInstance()->setCurrentLogId(41);
    EXPECT_FALSE(m_poll->isRunning());
    // Stopping a poll that never started leaves it stopped.
    m_poll->stop();
    EXPECT_FALSE(m_poll->isRunning());

    QElapsedTimer clock;
    clock.start();
    m_poll->start();
    EXPECT_TRUE(m_poll->isRunning());
    QTest::qWait(700);
    m_poll->start(); // neither restarts the interval nor adds a second timer
    ASSERT_TRUE(waitForRequests(1, 3000));
    const qint64 firstAfter = clock.elapsed();
    // The first request arrives between 950 and 1600 ms. If the second start had restarted the
    // interval, it would come near 1700 ms.
    EXPECT_GE(firstAfter, 950);
    EXPECT_LT(firstAfter, 1600) << "the second start restarted the interval";

    ASSERT_TRUE(waitForRequests(2, 3000));
    const qint64 secondAfter = clock.elapsed();
    // A duplicate timer from the second start would send a request near 1700 ms, before this
    // bound.
    EXPECT_GE(secondAfter, 1900) << "a second timer polls too";
    m_poll->stop();
    EXPECT_FALSE(m_poll->isRunning());

    const PObject first = m_daemon.requests()[0];
    // The request holds exactly the action and the stored log id.
    EXPECT_EQ(first.toString(), "{\"action\": \"get_status\", \"log_id\": 41}");
}

TEST_F(GetStatusWorkerTest, EveryReplyIsStoredAndNotifiedAndOnlyALinkReplacesTheStoredOne) {
    ASSERT_EQ(m_daemon.start(), 0);
    PObject withLink;
    withLink["status"] = 0x3003;
    withLink["content"]["total_progress"] = 40;
    withLink["connection"] = linked("192.0.2.7");
    withLink["proxy"]["use_proxy"] = true;
    withLink["proxy"]["use_sys_proxy"] = "yes";
    withLink["proxy"]["active_auth"] = 0;
    withLink["proxy"]["proxy_ip"] = "192.0.2.99";
    withLink["proxy"]["proxy_port"] = 3128;
    // A UTF-8 username must reach the store as the same QString.
    withLink["proxy"]["proxy_username"] = "p\xC3\xA9ter";
    // The daemon sends an empty password and sets has_proxy_password; the store must keep the flag
    // without a password.
    withLink["proxy"]["proxy_password"] = "";
    withLink["proxy"]["has_proxy_password"] = true;
    withLink["proxy"]["host"] = "ws1";
    withLink["proxy"]["domain"] = "CORP";
    PObject withoutLink;
    withoutLink["status"] = 0x2000;
    withoutLink["content"]["total_progress"] = 100;
    // A wider value is cut to its low 32 bits.
    PObject wide;
    wide["status"] = 0x100002000ULL;
    // The double answers polls with these replies in order, one per poll.
    for (const PObject &reply : {withLink, withoutLink, withoutLink, wide}) {
        m_daemon.script("get_status", DaemonDouble::Reply::of(reply));
    }

    m_poll->start();
    // Four polls at one per second take about four seconds; 8000 ms leaves room on a busy machine.
    ASSERT_TRUE(waitFor([&] { return m_notifications.size() == 4; }, 8000));
    m_poll->stop();

    // The first notification's previous status is 0, the store's starting value.
    EXPECT_EQ(m_notifications[0].previous, 0);
    EXPECT_EQ(m_notifications[0].current, 0x3003);
    EXPECT_EQ(m_notifications[1].previous, 0x3003);
    EXPECT_EQ(m_notifications[1].current, 0x2000);
    // Equal replies are notified all the same.
    EXPECT_EQ(m_notifications[2].previous, 0x2000);
    EXPECT_EQ(m_notifications[2].current, 0x2000);
    // A notification carries only the reply's content object, not the whole reply.
    EXPECT_EQ(m_notifications[2].content.toString(), "{\"total_progress\": 100}");
    EXPECT_EQ(m_notifications[3].current, 0x2000);
    // The wide reply has no content, so its notification's content is null.
    EXPECT_TRUE(m_notifications[3].content.isNull());

    // The stored link comes from the first reply; the later replies carry none and leave it as it
    // was.
    vaneui::ConnectionInfo stored;
    ASSERT_EQ(ServiceStatusManager::getInstance()->getConnectionInfo(stored), 0);
    EXPECT_EQ(stored.address, QStringLiteral("192.0.2.7"));
    EXPECT_EQ(stored.username, QStringLiteral("alice"));
    EXPECT_EQ(stored.port, 5510);
    EXPECT_TRUE(stored.proxy.use_proxy);
    // The string "yes" is read as true.
    EXPECT_TRUE(stored.proxy.use_sys_proxy);
    EXPECT_FALSE(stored.proxy.active_auth);
    EXPECT_EQ(stored.proxy.proxy_ip, QStringLiteral("192.0.2.99"));
    EXPECT_EQ(stored.proxy.proxy_port, 3128);
    EXPECT_EQ(stored.proxy.proxy_username, QString::fromUtf8("p\xC3\xA9ter"));
    EXPECT_EQ(stored.proxy.proxy_host, QStringLiteral("ws1"));
    EXPECT_EQ(stored.proxy.proxy_domain, QStringLiteral("CORP"));
    EXPECT_TRUE(stored.password.isEmpty());
    EXPECT_TRUE(stored.proxy.has_proxy_password) << "the daemon holds one; only the flag says so";
    EXPECT_TRUE(stored.proxy.proxy_password.isEmpty());
    // A reply that does not mention ssl_allow_untrust stores false.
    EXPECT_FALSE(stored.ssl_allow_untrust);

    ServiceStatus status = 0;
    PObject content;
    ServiceStatusManager::getInstance()->getServiceStatus(status, content);
    // The store's status is the last reply's, after the wide value is cut.
    EXPECT_EQ(status, 0x2000);
}

TEST_F(GetStatusWorkerTest, ALinkWithoutProxyStoresAClearedProxy) {
    ASSERT_EQ(m_daemon.start(), 0);
    vaneui::ConnectionInfo old;
    old.proxy.use_proxy = true;
    old.proxy.proxy_ip = QStringLiteral("192.0.2.1");
    // A proxy is stored first, so the test can see the reply clear it.
    ServiceStatusManager::getInstance()->setConnectionInfo(old);
    PObject reply;
    reply["status"] = 0x2000;
    reply["connection"] = linked("192.0.2.8");
    m_daemon.script("get_status", DaemonDouble::Reply::of(reply));

    m_poll->start();
    ASSERT_TRUE(waitFor([&] { return m_notifications.size() == 1; }));
    m_poll->stop();
    vaneui::ConnectionInfo stored;
    ASSERT_EQ(ServiceStatusManager::getInstance()->getConnectionInfo(stored), 0);
    EXPECT_EQ(stored.address, QStringLiteral("192.0.2.8"));
    EXPECT_FALSE(stored.proxy.use_proxy);
    EXPECT_FALSE(stored.proxy.has_proxy_password);
    // Cleared proxy fields are empty strings, not null QStrings.
    EXPECT_EQ(stored.proxy.proxy_ip, QString(""));
    EXPECT_FALSE(stored.proxy.proxy_ip.isNull());
}

TEST_F(GetStatusWorkerTest, AfterClearingTheLinkThePollAsksForTheWholeLog) {
    ASSERT_EQ(m_daemon.start(), 0);
    DaemonDouble::StatusScript script;
    script.connection = linked("192.0.2.9");
    m_daemon.setStatusScript(script);
    ServiceStatusManager *store = ServiceStatusManager::getInstance();

    m_poll->start();
    ASSERT_TRUE(waitFor([&] { return m_notifications.size() == 1; }));
    // What the client manager does with each reply: take the newest id.
    const PObject::array_type &logs = m_notifications[0].content["logs"].asArray();
    ASSERT_EQ(logs.size(), 1u);
    store->setCurrentLogId(logs[0]["id"].asInt32());
    ASSERT_TRUE(waitFor([&] { return m_notifications.size() == 2; }));
    // The next poll asks only for entries above the id just stored.
    EXPECT_EQ(m_notifications[1].content["logs"].asArray().size(), 1u)
        << "only the entry above the id taken";

    store->clearConnectionInfo();
    vaneui::ConnectionInfo untouched;
    untouched.address = QStringLiteral("kept");
    // With no link stored, getConnectionInfo returns -1 and leaves its argument as it was.
    EXPECT_EQ(store->getConnectionInfo(untouched), -1);
    EXPECT_EQ(untouched.address, QStringLiteral("kept"));
    EXPECT_FALSE(store->isConnectionValid());
    const size_t before = m_daemon.requests().size();
    ASSERT_TRUE(waitForRequests(before + 1, 3000));
    m_poll->stop();
    // The next poll asks from log_id 0, and the store's id is back to 0.
    EXPECT_EQ(m_daemon.requests()[before]["log_id"].asUInt64(), 0u);
    EXPECT_EQ(store->getCurrentLogId(), 0);
}

TEST_F(GetStatusWorkerTest, RepliesToOtherRequestersChangeNothing) {
    // No daemon runs here; the reply is emitted by hand.
    ServiceStatusManager::getInstance()->setServiceStatus(0x2000, PObject());
    PObject reply;
    reply["status"] = 0x1000;
    reply["connection"] = linked("192.0.2.10");
    QObject manager;
    // The requester is another object, not the worker, so the worker must ignore the reply.
    emit GlobalConnecter::getInstance()->sigQueryServiceDone(&manager, reply);
    // The wait lets any queued delivery run before the checks.
    QTest::qWait(200);
    EXPECT_TRUE(m_notifications.empty());
    EXPECT_FALSE(ServiceStatusManager::getInstance()->isConnectionValid());
    ServiceStatus status = 0;
    PObject content;
    ServiceStatusManager::getInstance()->getServiceStatus(status, content);
    EXPECT_EQ(status, 0x2000);
}

// A slow daemon gets one poll at a time, not one more per second.
TEST_F(GetStatusWorkerTest, SkipsTicksWhileItsRequestIsOut) {
    ASSERT_EQ(m_daemon.start(), 0);
    PObject reply;
    reply["status"] = 0x2000;
    // Each reply comes 2600 ms after its request, longer than two poll ticks.
    m_daemon.script("get_status", DaemonDouble::Reply::of(reply, 2600));

    m_poll->start();
    ASSERT_TRUE(waitFor([&] { return !m_notifications.empty(); }, 5000));
    // Polls queued behind the slow one would reach the daemon right after
    // its reply, two of them by now.
    QTest::qWait(250);
    // At most two requests: the first, and one new tick after its reply.
    EXPECT_LE(m_daemon.requests().size(), 2u);
    ASSERT_TRUE(waitForRequests(2, 3000)) << "the poll goes on after the reply";
    m_poll->stop();
}

// A failure names no requester; the poll takes it as the end of its own
// request and goes on asking.
TEST_F(GetStatusWorkerTest, FailedPollsDoNotStopThePoll) {
    // No daemon is started, so every poll fails.
    QSignalSpy failed(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed);
    m_poll->start();
    // A second failure shows that the poll kept ticking after the first.
    ASSERT_TRUE(waitFor([&] { return failed.count() >= 2; }, 4000));
    m_poll->stop();
    EXPECT_TRUE(m_notifications.empty());
}

// A poll the daemon did not answer (a null reply) is no status: the store
// keeps the last one, nothing is notified, and the poll goes on.
TEST_F(GetStatusWorkerTest, AnUnansweredPollKeepsTheLastStatus) {
    ASSERT_EQ(m_daemon.start(), 0);
    PObject busy;
    busy["status"] = 0x3003;
    PObject idle;
    idle["status"] = 0x2000;
    // The scripted replies are busy, then no answer, then idle.
    m_daemon.script("get_status", DaemonDouble::Reply::of(busy));
    m_daemon.script("get_status", DaemonDouble::Reply::null());
    m_daemon.script("get_status", DaemonDouble::Reply::of(idle));

    m_poll->start();
    ASSERT_TRUE(waitFor(
        [&] { return !m_notifications.empty() && m_notifications.back().current == 0x2000; },
        6000));
    m_poll->stop();
    // Only the two answered polls are notified.
    ASSERT_EQ(m_notifications.size(), 2u) << "the unanswered poll was notified";
    EXPECT_EQ(m_notifications[0].current, 0x3003);
    EXPECT_EQ(m_notifications[1].previous, 0x3003) << "the unanswered poll stored a status";
}

} // namespace
} // namespace vaneuitest
