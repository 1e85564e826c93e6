/*
 * Tests ServiceCommunicator, the link between the GlobalConnecter hub and a DaemonDouble serving
 * the daemon's socket. A request is emitted on the hub as sigQueryService together with a
 * requester pointer. The communicator held by the fixture answers with sigQueryServiceDone for
 * that same pointer, or with sigQueryServiceFailed. Inbox keeps the replies addressed to one
 * requester, and m_failed counts every failure. Each test scripts the daemon's replies first,
 * sends its requests, then waits through the fixture's waitFor before checking the replies, the
 * requests the daemon saw and the log text.
 */
#include "ui-agent/common/service_communicator.h"

#include "lib/ipc/ipc_listener.h"
#include "ui-agent/tests/daemon_link_fixture.h"

#include <QSignalSpy>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace vaneuitest {
namespace {

using vanetest::DaemonDouble;

// Builds a request map holding only its action; callers add the other members to the returned
// copy.
PObject request(const std::string &action) {
    PObject value;
    value["action"] = action;
    return value;
}

// Replies the hub hands to one requester, as that requester keeps them.
class Inbox {
public:
    // The lambda compares the requester pointer with owner and keeps only matching replies, so
    // several Inboxes can listen to one hub without seeing each other's answers.
    explicit Inbox(const QObject *owner) {
        QObject::connect(GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceDone,
                         &m_context, [this, owner](const QObject *requester, PObject reply) {
                             if (requester == owner) {
                                 replies.push_back(reply);
                             }
                         });
    }
    // Replies in the order the hub delivered them; tests index into this to check ordering.
    std::vector<PObject> replies;

private:
    // Context object of the hub connection; being a member, it dies with the Inbox, and Qt then
    // drops the connection before the captured this can dangle.
    QObject m_context;
};

class ServiceCommunicatorTest : public DaemonLinkTest {
protected:
    // Emits on the hub directly, the same route UI code takes; the requester pointer is only an
    // identity to route the reply back, never dereferenced here.
    void send(const QObject *requester, const PObject &value) {
        emit GlobalConnecter::getInstance()->sigQueryService(requester, value);
    }

    // The communicator under test, built per test by the fixture; without it nothing on the hub
    // would reach the daemon.
    OnThread<ServiceCommunicator> m_link;
    // Records each sigQueryServiceFailed emission of the test, whatever its requester, so counts
    // compare against the number of requests sent.
    QSignalSpy m_failed{GlobalConnecter::getInstance(), &GlobalConnecter::sigQueryServiceFailed};
};

// The assertion message below treats the 200 given with the get_status reply as making that reply
// slow; the redirect's reply is keyed by action and subaction as "redirect/confirm_auth".
TEST_F(ServiceCommunicatorTest, RepliesReachOnlyTheirRequesterInOrderEachOnItsOwnConnection) {
    ASSERT_EQ(m_daemon.start(), 0);
    PObject first;
    first["answer"] = "one";
    // Whatever action the daemon puts in its reply is replaced on delivery, as the action check
    // below shows.
    first["action"] = "something the daemon made up";
    PObject second;
    second["answer"] = "two";
    m_daemon.script("get_status", DaemonDouble::Reply::of(first, 200));
    m_daemon.script("redirect/confirm_auth", DaemonDouble::Reply::of(second));

    QObject poller;
    QObject manager;
    Inbox pollerInbox(&poller);
    Inbox managerInbox(&manager);
    PObject redirect = request("redirect");
    redirect["content"]["type"] = "auth";
    redirect["content"]["subaction"] = "confirm_auth";
    send(&poller, request("get_status"));
    send(&manager, redirect);

    // Waits only for the second requester: since the slow first reply must already be in when the
    // fast second one arrives, requests are answered in the order they were sent.
    ASSERT_TRUE(waitFor([&] { return managerInbox.replies.size() == 1; }));
    ASSERT_EQ(pollerInbox.replies.size(), 1u) << "the slow first request is answered first";
    EXPECT_EQ(pollerInbox.replies[0]["answer"].asString(), "one");
    EXPECT_EQ(pollerInbox.replies[0]["action"].asString(), "get_status");
    EXPECT_EQ(managerInbox.replies[0]["answer"].asString(), "two");
    // A redirect's reply takes its action from the request's content.type and its subaction from
    // content.subaction, not from the daemon's map.
    EXPECT_EQ(managerInbox.replies[0]["action"].asString(), "auth");
    EXPECT_EQ(managerInbox.replies[0]["subaction"].asString(), "confirm_auth");

    const std::vector<PObject> seen = m_daemon.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["action"].asString(), "get_status");
    EXPECT_EQ(seen[1]["content"]["subaction"].asString(), "confirm_auth");
    // Two requests gave two daemon connections, one each.
    EXPECT_EQ(m_daemon.connections(), 2);
    EXPECT_EQ(m_failed.count(), 0);
}

// A null reply still reaches the requester, carrying the action of its request.
TEST_F(ServiceCommunicatorTest, ReplyActionComesFromTheRequestWhateverTheDaemonSent) {
    ASSERT_EQ(m_daemon.start(), 0);
    m_daemon.script("logout", DaemonDouble::Reply::null());
    m_daemon.script("redirect/edit_connection", DaemonDouble::Reply::of(PObject()));
    QObject requester;
    Inbox inbox(&requester);

    send(&requester, request("logout"));
    PObject noType = request("redirect");
    noType["content"]["subaction"] = "edit_connection";
    send(&requester, noType);

    ASSERT_TRUE(waitFor([&] { return inbox.replies.size() == 2; }));
    EXPECT_EQ(inbox.replies[0]["action"].asString(), "logout");
    // With no content.type in the redirect, the reply's action reads empty while its subaction is
    // still filled from the request.
    EXPECT_EQ(inbox.replies[1]["action"].asString(), "");
    EXPECT_EQ(inbox.replies[1]["subaction"].asString(), "edit_connection");
}

// Only a map from the daemon is an answer. Any other value (the null one that
// a daemon stopping mid-request leaves, among them) is delivered with the
// request's action, marked as no answer, so that no listener takes it for a
// reply without an error; the mark is the link's alone.
TEST_F(ServiceCommunicatorTest, AReplyThatIsNoMapIsDeliveredMarkedAsNoAnswer) {
    // Walks one requester through five daemon replies to the same action, checking isAnswered on
    // each delivered reply.
    ASSERT_EQ(m_daemon.start(), 0);
    PObject empty;
    empty = PObject::map_type();
    PObject claimsTheMark;
    // A daemon map naming the mark itself still counts as answered, because isAnswered reads the
    // link's own mark, not this member; its status must pass through untouched.
    claimsTheMark["no_answer"] = true;
    claimsTheMark["status"] = 8192;
    PObject list;
    list = PObject::array_type();
    struct Case {
        const char *name;
        DaemonDouble::Reply reply;
        bool answered;
    };
    const Case cases[] = {
        {"an empty map", DaemonDouble::Reply::of(empty), true},
        {"a map naming the mark", DaemonDouble::Reply::of(claimsTheMark), true},
        {"a null value", DaemonDouble::Reply::null(), false},
        {"a text", DaemonDouble::Reply::of(PObject("done")), false},
        {"a list", DaemonDouble::Reply::of(list), false},
    };
    QObject requester;
    Inbox inbox(&requester);
    // The action is re-scripted each round, so each case sees only its own reply.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_daemon.script("create_secure_token", c.reply);
        PObject token = request("create_secure_token");
        token["username"] = "admin";
        token["password"] = "TopSecret-7";
        // Counting from before lets each case wait for exactly one new reply on the shared Inbox.
        const size_t before = inbox.replies.size();
        send(&requester, token);
        ASSERT_TRUE(waitFor([&] { return inbox.replies.size() == before + 1; }));
        const PObject &reply = inbox.replies.back();
        EXPECT_EQ(ServiceCommunicator::isAnswered(reply), c.answered) << reply.toString();
        EXPECT_EQ(reply["action"].asString(), "create_secure_token");
        // No error member is added to a non-answer, so failure handling is not triggered; m_failed
        // stays zero.
        EXPECT_FALSE(reply.hasMember("error"));
    }
    // Index 1 is the "map naming the mark" case: its status of 8192 arrives as the daemon sent it.
    EXPECT_EQ(inbox.replies[1]["status"].asInt32(), 8192);
    EXPECT_EQ(m_failed.count(), 0);
    // Unanswered requests are logged as their JSON starting with the action, yet the password
    // member never appears in the log.
    const std::string log = logText();
    EXPECT_NE(log.find("The service did not answer '{\"action\": \"create_secure_token\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("TopSecret"), std::string::npos) << log;
}

// The daemon is never started here, so every connect fails.
TEST_F(ServiceCommunicatorTest, DaemonDownGivesOneFailurePerRequestAndTheLogLines) {
    QObject requester;
    Inbox inbox(&requester);
    send(&requester, request("get_status"));
    send(&requester, request("logout"));

    ASSERT_TRUE(waitFor([&] { return m_failed.count() == 2; }));
    // A short extra wait catches a late second failure for the same request; the count must stay
    // at two.
    QTest::qWait(100);
    EXPECT_EQ(m_failed.count(), 2);
    EXPECT_TRUE(inbox.replies.empty());
    const std::string log = logText();
    // Each request yields the channel's connect warning, the link's connect failure naming the
    // socket path, and a query failure naming the request.
    EXPECT_NE(log.find("[WARNING]"), std::string::npos) << log;
    EXPECT_NE(log.find("Channel: Can not connect to server at '" + m_daemon.socketPath()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to connect to service at '" + m_daemon.socketPath() + "'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to query service '{\"action\": \"get_status\"}'"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed to query service '{\"action\": \"logout\"}'"), std::string::npos)
        << log;
}

// The daemon takes the request and closes with nothing written, which counts as a receive failure,
// not as a null reply.
TEST_F(ServiceCommunicatorTest, ClosedWithoutReplyIsAFailure) {
    ASSERT_EQ(m_daemon.start(), 0);
    m_daemon.script("get_status", DaemonDouble::Reply::closeWithoutReply());
    QObject requester;
    Inbox inbox(&requester);
    send(&requester, request("get_status"));

    ASSERT_TRUE(waitFor([&] { return m_failed.count() == 1; }));
    EXPECT_TRUE(inbox.replies.empty());
    EXPECT_NE(logText().find("Failed to recv response from service"), std::string::npos);
}

// Secrets of failed requests never reach ui.log: at the top level, as
// "create_secure_token" and "auth_admin" send them, and inside "content".
TEST_F(ServiceCommunicatorTest, FailedRequestsLogNoSecretAtAnyDepth) {
    // Runs the same three secret-carrying requests against both failure paths: connect and
    // receive.
    struct Case {
        const char *name;
        bool daemonUp; // up: the daemon closes without reply (send worked)
    };
    // In the "connect fails" case the daemon stays down; in the other it accepts and closes.
    for (const Case &c : {Case{"connect fails", false}, Case{"recv fails", true}}) {
        SCOPED_TRACE(c.name);
        if (c.daemonUp) {
            ASSERT_EQ(m_daemon.start(), 0);
            // The default reply covers every action not scripted, here all three requests.
            m_daemon.setDefaultReply(DaemonDouble::Reply::closeWithoutReply());
        }
        PObject token = request("create_secure_token");
        token["username"] = "admin";
        token["password"] = "TopSecret-1";
        PObject admin = request("auth_admin");
        admin["username"] = "admin";
        admin["password"] = "TopSecret-2";
        admin["otp"] = "918273";
        PObject redirect = request("redirect");
        redirect["content"]["type"] = "auth";
        redirect["content"]["subaction"] = "auth_by_password";
        redirect["content"]["password"] = "TopSecret-3";
        redirect["content"]["otp"] = "564738";
        redirect["content"]["proxy_password"] = "TopSecret-4";
        // Secrets sit at the top level, inside content and one level deeper under content.proxy,
        // with a token beside content.
        redirect["content"]["proxy"]["proxy_password"] = "TopSecret-5";
        redirect["token"] = "TopSecret-6";

        QObject requester;
        // m_failed keeps counting across cases, so the wait is relative to the count at the start
        // of this case.
        const int before = m_failed.count();
        for (const PObject *value : {&token, &admin, &redirect}) {
            send(&requester, *value);
        }
        ASSERT_TRUE(waitFor([&] { return m_failed.count() == before + 3; }));
        const std::string log = logText();
        // None of the passwords, codes or the token appear in ui.log.
        for (const char *secret : {"TopSecret", "918273", "564738"}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
        }
        // Redaction still leaves the action readable in the failure line.
        EXPECT_NE(log.find("\"action\": \"create_secure_token\""), std::string::npos) << log;
        // Leaves the daemon down at the end of each case, so the next case starts from the state
        // its flag expects.
        m_daemon.stop();
    }
}

// Parameter: the service status file's content, and whether that content makes the link answer
// get_connection_info itself.
class ServiceStatusFileTest : public ServiceCommunicatorTest,
                              public ::testing::WithParamInterface<std::pair<const char *, bool>> {
};

// The file answers "get_connection_info" while the daemon upgrades its
// databases; any other content, or any other request, goes to the daemon.
TEST_P(ServiceStatusFileTest, AnswersTheLinkInformationOnlyForTheTwoWords) {
    const std::string content = GetParam().first;
    const bool answeredByFile = GetParam().second;
    // The status file is written before the daemon starts, so the file is in place for both
    // requests.
    writeServiceStatus(content);
    ASSERT_EQ(m_daemon.start(), 0);
    PObject fromDaemon;
    fromDaemon["test_permission"] = true;
    m_daemon.setDefaultReply(DaemonDouble::Reply::of(fromDaemon));
    QObject requester;
    Inbox inbox(&requester);

    // get_status follows as a control: it always goes to the daemon whatever the file says.
    send(&requester, request("get_connection_info"));
    send(&requester, request("get_status"));
    ASSERT_TRUE(waitFor([&] { return inbox.replies.size() == 2; }));

    if (answeredByFile) {
        // Only the first line is the word: "updating\nrunning" answers with "updating".
        std::string word = content.substr(0, content.find('\n'));
        // The file's answer is exactly the action and update_status, and the daemon then sees only
        // get_status.
        EXPECT_EQ(inbox.replies[0].toString(),
                  "{\"action\": \"get_connection_info\", \"update_status\": \"" + word + "\"}");
        ASSERT_EQ(m_daemon.requests().size(), 1u);
        EXPECT_EQ(m_daemon.requests()[0]["action"].asString(), "get_status");
    } else {
        // Forwarded to the daemon, its boolean member prints as 1 in toString.
        EXPECT_EQ(inbox.replies[0].toString(),
                  "{\"action\": \"get_connection_info\", \"test_permission\": 1}");
        EXPECT_EQ(m_daemon.requests().size(), 2u);
    }
    EXPECT_EQ(inbox.replies[1]["action"].asString(), "get_status");
}

// The answering contents are the exact lowercase words alone or followed by a newline; a capital,
// a trailing space, another word or an empty file all go to the daemon.
INSTANTIATE_TEST_SUITE_P(
    Words, ServiceStatusFileTest,
    ::testing::Values(std::make_pair("updating", true), std::make_pair("update_error", true),
                      std::make_pair("updating\nrunning", true),
                      std::make_pair("update_error\n", true), std::make_pair("running", false),
                      std::make_pair("Updating", false), std::make_pair("updating ", false),
                      std::make_pair("", false)));

// With no daemon running, get_status still goes to the socket and fails even while the file says
// "updating": the file answers only get_connection_info.
TEST_F(ServiceCommunicatorTest, StatusRequestDuringAnUpgradeFailsWhenTheSocketIsSilent) {
    writeServiceStatus("updating");
    QObject requester;
    Inbox inbox(&requester);
    send(&requester, request("get_status"));
    ASSERT_TRUE(waitFor([&] { return m_failed.count() == 1; }));
    EXPECT_TRUE(inbox.replies.empty());
}

// A socket at the daemon's path served by someone else (neither root nor
// this user) gets nothing: the request may carry passwords.
TEST_F(ServiceCommunicatorTest, NothingIsSentToAPeerThatIsNeitherRootNorTheUser) {
    // Listening as another user needs seteuid, which only root can do and undo.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    const std::string path = m_daemon.socketPath();
    // Binds a listener of its own at the daemon's socket path before the link connects.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ::chmod(path.c_str(), 0666);
    // The kernel records the listener's credentials when it starts listening.
    ASSERT_EQ(::seteuid(65534), 0);
    const int listened = ::listen(fd, 4);
    // Back to root before checking listen's result, so a failed listen never leaves the process
    // under the other uid.
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(listened, 0);

    // Stays -1 if no connection was ever accepted; 0 means the link connected and wrote nothing
    // before closing.
    std::atomic<long> received{-1};
    // Accepts one connection, waits up to three seconds for data or hang-up, then reads to end of
    // stream and stores the byte count.
    std::thread impostor([&] {
        const int peer = ::accept(fd, nullptr, nullptr);
        if (peer < 0) {
            return;
        }
        pollfd wait{peer, POLLIN, 0};
        long total = 0;
        // A hang-up also wakes poll, and read then returns 0, so a link that closes without
        // sending leaves total at 0; a timeout leaves it at 0 as well.
        if (::poll(&wait, 1, 3000) > 0) {
            char buffer[256];
            ssize_t n;
            while ((n = ::read(peer, buffer, sizeof buffer)) > 0) {
                total += n;
            }
        }
        received = total;
        ::close(peer);
    });

    QObject requester;
    PObject secret = request("create_secure_token");
    secret["password"] = "TopSecret";
    send(&requester, secret);
    // The refused peer gives one failure, as with any failed connect.
    ASSERT_TRUE(waitFor([&] { return m_failed.count() == 1; }));
    // Joined before closing the listening socket so the thread is done with it.
    impostor.join();
    ::close(fd);
    ::unlink(path.c_str());
    EXPECT_EQ(received.load(), 0);
    // The log names the uid that served the socket.
    EXPECT_NE(logText().find("served by uid 65534"), std::string::npos) << logText();
}

} // namespace
} // namespace vaneuitest
