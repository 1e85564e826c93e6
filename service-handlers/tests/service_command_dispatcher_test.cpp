#include "service-handlers/service_command_dispatcher.h"

#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Counts the objects of its class, copies the request into the response and
// returns what it was built with.
class RecordingHandler : public ServiceHandler {
public:
    static int live;
    static int made;

    explicit RecordingHandler(int result) : m_result(result) {
        ++live;
        ++made;
    }
    RecordingHandler(const RecordingHandler &other)
        : ServiceHandler(other), m_result(other.m_result) {
        ++live;
        ++made;
    }
    ~RecordingHandler() override { --live; }

    ServiceHandler *clone() const override { return new RecordingHandler(*this); }
    int handle(const PObject &request, PObject &response) override {
        response["seen"] = request;
        response["handled_by"] = static_cast<unsigned long long>(made);
        return m_result;
    }

private:
    int m_result;
};

int RecordingHandler::live = 0;
int RecordingHandler::made = 0;

class TestDispatcher : public ServiceCommandDispatcher {
public:
    TestDispatcher() {
        registerHandler("report", std::make_unique<RecordingHandler>(0), ACCESS_ANY_LOCAL_USER);
        registerHandler("fails", std::make_unique<RecordingHandler>(-5), ACCESS_ANY_LOCAL_USER);
        registerHandler("7", std::make_unique<RecordingHandler>(0), ACCESS_ANY_LOCAL_USER);
        registerHandler("change_link", std::make_unique<RecordingHandler>(0));
    }
};

PObject parseObject(const std::string &json) {
    PObject object;
    EXPECT_TRUE(ObjectReader::fromString(json, object)) << json;
    return object;
}

LocalCaller caller(uid_t uid) {
    LocalCaller result;
    result.known = true;
    result.uid = uid;
    result.pid = 4321;
    return result;
}

// Another local user: any uid that is neither root nor ours.
uid_t otherUser() {
    return ::geteuid() == 1000 ? 1001 : 1000;
}

TEST(ServiceCommandDispatcherTest, RequestsWithoutARunnableActionLeaveTheResponseNull) {
    TestDispatcher dispatcher;
    struct Case {
        const char *request;
        const char *logLine;
    };
    const Case cases[] = {
        {R"({"log_id": 3})", "No action in request '{\"log_id\": 3}'"},
        {R"("get_status")", "No action in request '\"get_status\"'"},
        {R"({"action": ""})", "No handler registered for action ''"},
        {R"({"action": "no_such_command"})", "No handler registered for action 'no_such_command'"},
        {R"({"action": 8})", "No handler registered for action '8'"},
        {R"({"action": -1})", "No handler registered for action '4294967295'"},
        {R"({"action": ["report"]})", "No handler registered for action ''"},
    };
    for (const Case &c : cases) {
        vanetest::LogCapture log("default_component=7\nmac_service=7\n");
        PObject response;
        EXPECT_EQ(dispatcher.handleRequest(parseObject(c.request), response, caller(0)), -1)
            << c.request;
        EXPECT_TRUE(response.isNull()) << c.request;
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("[ERROR] service-handlers ("), std::string::npos);
    }
}

TEST(ServiceCommandDispatcherTest, AnIntegerActionIsLookedUpByTheDecimalTextOfItsLow32Bits) {
    TestDispatcher dispatcher;
    // 4294967303 is 2^32 + 7.
    for (const char *request : {R"({"action": 7})", R"({"action": 4294967303})"}) {
        PObject response;
        EXPECT_EQ(dispatcher.handleRequest(parseObject(request), response, caller(0)), 0)
            << request;
        EXPECT_TRUE(response.hasMember("handled_by")) << request;
    }
}

TEST(ServiceCommandDispatcherTest, EachRequestGetsAFreshHandlerThatSeesTheWholeRequest) {
    TestDispatcher dispatcher;
    const int liveBefore = RecordingHandler::live;
    const PObject request =
        parseObject(R"({"action": "report", "log_id": 12, "extra": {"a": [1, "b"]}})");

    PObject first;
    PObject second;
    ASSERT_EQ(dispatcher.handleRequest(request, first, LocalCaller()), 0);
    ASSERT_EQ(dispatcher.handleRequest(request, second, LocalCaller()), 0);

    EXPECT_EQ(first["seen"].toString(), request.toString());
    EXPECT_NE(first["handled_by"].asInteger(), second["handled_by"].asInteger());
    EXPECT_EQ(RecordingHandler::live, liveBefore) << "every handler object was deleted";
}

TEST(ServiceCommandDispatcherTest, AFailingHandlerKeepsWhatItWroteAndIsReported) {
    TestDispatcher dispatcher;
    vanetest::LogCapture log("default_component=7\nmac_service=7\n");
    const int liveBefore = RecordingHandler::live;
    PObject response;
    EXPECT_EQ(dispatcher.handleRequest(parseObject(R"({"action": "fails"})"), response, caller(0)),
              -1);
    EXPECT_TRUE(response.hasMember("seen"));
    EXPECT_EQ(RecordingHandler::live, liveBefore);
    EXPECT_NE(log.text().find("Failed to handle request"), std::string::npos);
}

TEST(ServiceCommandDispatcherTest, PrivilegedActionsRunOnlyForRootOrTheDaemonsUser) {
    TestDispatcher dispatcher;
    struct Case {
        const char *name;
        LocalCaller who;
        bool mayChange;
    };
    const Case cases[] = {
        {"root", caller(0), true},
        {"the daemon's user", caller(::geteuid()), true},
        {"another local user", caller(otherUser()), false},
        {"an unidentified peer", LocalCaller(), false},
    };
    for (const Case &c : cases) {
        vanetest::LogCapture log("default_component=7\nmac_service=7\n");
        PObject changed;
        EXPECT_EQ(
            dispatcher.handleRequest(parseObject(R"({"action": "change_link"})"), changed, c.who),
            c.mayChange ? 0 : -1)
            << c.name;
        if (c.mayChange) {
            EXPECT_TRUE(changed.hasMember("handled_by")) << c.name;
        } else {
            // Only the named refusal, which the application tells apart from
            // a lost link.
            ASSERT_TRUE(changed.isMap()) << c.name;
            EXPECT_EQ(changed.asMap().size(), 1u) << c.name;
            EXPECT_EQ(changed["refused"].asString(), "administrator_or_root_only") << c.name;
        }
        EXPECT_EQ(log.text().find("Refused action 'change_link'") != std::string::npos,
                  !c.mayChange)
            << c.name;

        PObject reported;
        EXPECT_EQ(dispatcher.handleRequest(parseObject(R"({"action": "report"})"), reported, c.who),
                  0)
            << c.name << ": reading the state is open to every local user";
    }
}

TEST(ServiceCommandDispatcherTest, TheDaemonAnswersStatusToEveryLocalUser) {
    PObject response;
    EXPECT_EQ(ServiceCommandDispatcher::getInstance()->handleRequest(
                  parseObject(R"({"action": "get_status"})"), response, caller(otherUser())),
              0);
    EXPECT_TRUE(response.hasMember("status"));
}

} // namespace
