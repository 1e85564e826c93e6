/*
 * Runs the connection finder's candidate search without contacting any server. The finder's worker
 * factory is overridden so each candidate it asks for is recorded as an Attempt, and the attempt's
 * worker answers from a scripted predicate. The tests then compare the recorded addresses,
 * methods, priorities and proxy settings with what each input should produce, along with the error
 * code, message and result the search leaves behind. Each search test installs a PollClock so the
 * finder's sleeps last a millisecond. The pure helpers, GetNameAndPort and the mode ranks, are
 * checked directly against tables.
 */
#include "lib/connection/std/connection_finder.h"
#include "lib/connection/std/tests/poll_clock.h"
#include "lib/utils/flag_aborter.h"

#include "core/lib/log/logger.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// No test here contacts a resolver over the network: the inputs are IP
// literals, "localhost" (the hosts file) or names that the resolver reads as
// numbers ("127.1").

namespace {

// One candidate test as the finder asked for it.
struct Attempt {
    std::string ip;
    uint32_t port = 0;
    ConnectMethod method = 0;
    // Stays -1 until the worker's DoTask copies GetPriority() in, so -1 in a listing means that
    // task never ran.
    int priority = -1;
    // The proxy is copied only when the finder passed one, so this flag separates direct tries
    // from a default-built ProxyInfo.
    bool hasProxy = false;
    ProxyInfo proxy;
};

// A finder whose candidate tests answer from a script instead of a server.
class ScriptedFinder : public ConnectionFinder {
public:
    // The default answers false, so every candidate fails and the finder runs through all its
    // stages. Tests replace it before calling FindConnection. It is called from DoTask outside the
    // lock.
    std::function<bool(const Attempt &)> answers = [](const Attempt &) { return false; };

    // Returns a copy taken under the lock, because workers may still be writing priorities into
    // the vector.
    std::vector<Attempt> attempts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_attempts;
    }

protected:
    // The attempt is recorded before its worker exists, and the worker gets its index so DoTask
    // can fill in the priority later. Each worker keeps a pointer to this finder, so the finder
    // must outlive it.
    AutoConnectWorker *CreateTestWorker(const std::string &ip, uint32_t port, const std::string &,
                                        ConnectMethod method, const ProxyInfo *proxy) override {
        Attempt attempt;
        attempt.ip = ip;
        attempt.port = port;
        attempt.method = method;
        attempt.hasProxy = proxy != nullptr;
        if (proxy != nullptr) {
            attempt.proxy = *proxy;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_attempts.push_back(attempt);
        // The index is taken under the same lock as push_back, so workers created at the same time
        // never share a slot.
        return new Worker(this, m_attempts.size() - 1);
    }

private:
    class Worker : public AutoConnectWorker {
    public:
        Worker(ScriptedFinder *finder, size_t index) : m_finder(finder), m_index(index) {}
        // Waits for the task so that DoTask, which uses m_finder, has finished before the worker
        // goes away.
        ~Worker() override { WaitForTask(); }
        void DoTask() override {
            Attempt attempt;
            {
                std::lock_guard<std::mutex> lock(m_finder->m_mutex);
                // The priority is read when the task runs, not when the worker is created.
                m_finder->m_attempts[m_index].priority = GetPriority();
                // Works on a copy because a later push_back may reallocate the vector while
                // answers runs unlocked.
                attempt = m_finder->m_attempts[m_index];
            }
            // Only a true answer reports success. A false answer leaves the worker without a
            // result.
            if (m_finder->answers(attempt)) {
                AutoConnectResult result;
                result.ip = attempt.ip;
                result.port = static_cast<int32_t>(attempt.port);
                result.method = attempt.method;
                SetSuccess(result);
            }
        }

    private:
        ScriptedFinder *m_finder;
        size_t m_index;
    };

    std::mutex m_mutex;
    std::vector<Attempt> m_attempts;
};

// A proxy on loopback port 3128 with a fixed user, password and domain. Only the auth type varies
// between callers. One test checks that this password never reaches the log.
ProxyInfo officeProxy(ProxyInfo::AuthType type) {
    ProxyInfo proxy;
    proxy.use_proxy = true;
    proxy.use_sys_proxy = true;
    proxy.active_auth = true;
    proxy.proxy_ip = "127.0.0.1";
    proxy.proxy_port = 3128;
    proxy.user_name = "alice";
    proxy.password = "Sesame-42";
    proxy.domain = "Corp";
    proxy.auth_type = type;
    return proxy;
}

// One line per attempt, for failure messages. Method and priority are printed in hex, and std::dec
// is restored before the auth type.
std::string describe(const std::vector<Attempt> &attempts) {
    std::ostringstream out;
    for (const Attempt &a : attempts) {
        out << a.ip << ":" << a.port << " m=" << std::hex << a.method << " p=" << a.priority
            << std::dec;
        if (a.hasProxy) {
            out << " auth=" << a.proxy.auth_type;
        }
        out << "\n";
    }
    return out.str();
}

TEST(ConnectionFinder, CandidatesOfEachStage) {
    vanetest::PollClock clock;
    struct Case {
        const char *input;
        // Every candidate that was tested, in order, as "ip:port method priority";
        // nothing answers, so both stages run.
        std::vector<std::string> expected;
    } cases[] = {
        {"192.168.1.20", {"192.168.1.20:5510 1 200", "192.168.1.20:5510 3 400"}},
        {"203.0.113.5:6000", {"203.0.113.5:6000 2 400", "203.0.113.5:6000 3 400"}},
        // A name with a dot is resolved by the first stage already.
        {"127.1:6000", {"127.0.0.1:6000 3 400", "127.0.0.1:6000 3 400"}},
        // A single label is left to the second stage.
        {"localhost:6001", {"127.0.0.1:6001 3 400"}},
    };
    for (const Case &c : cases) {
        ScriptedFinder finder;
        ConnectionFinder::Connection result;
        // Nothing answers, so every input ends in -1 once both stages have run.
        EXPECT_EQ(-1, finder.FindConnection(c.input, "", result)) << c.input;
        std::vector<std::string> got;
        for (const Attempt &a : finder.attempts()) {
            // Skipped so the expected lists do not depend on the machine's hosts file.
            if (a.ip == "::1") {
                continue; // hosts files differ on whether localhost has one
            }
            std::ostringstream line;
            // A fresh stream per line: port and method print in decimal and the priority in hex,
            // so "200" in the table means 0x200 and "400" means 0x400.
            line << a.ip << ":" << a.port << " " << a.method << " " << std::hex << a.priority;
            got.push_back(line.str());
            EXPECT_FALSE(a.hasProxy);
        }
        // Comparing whole vectors also checks the order and the number of tries.
        EXPECT_EQ(c.expected, got) << c.input;
        EXPECT_EQ(ConnectionFinder::ERR_NO_ANSWER, finder.GetLastError()) << c.input;
        // The message repeats the input exactly as given, port included.
        EXPECT_EQ(std::string("Failed to connect to server address: ") + c.input,
                  finder.GetLastErrorMessage());
        // A failed search leaves the result's ip empty.
        EXPECT_TRUE(result.ip.empty());
    }
}

// An answering candidate returns its address with all eight groups written out, in lower case and
// without leading zeros. Square brackets separate an IPv6 address from its port.
TEST(ConnectionFinder, IPv6LiteralIsWrittenOutInFull) {
    vanetest::PollClock clock;
    struct Case {
        const char *input;
        const char *ip;
        uint32_t port;
        ConnectMethod method;
    } cases[] = {
        {"fd00::5", "fd00:0:0:0:0:0:0:5", 5510, CONNECT_METHOD_LAN},
        {"[2001:DB8::A]:6000", "2001:db8:0:0:0:0:0:a", 6000, CONNECT_METHOD_WAN},
    };
    for (const Case &c : cases) {
        ScriptedFinder finder;
        finder.answers = [](const Attempt &) { return true; };
        ConnectionFinder::Connection result;
        // ASSERT stops this test here, so nothing below reads an unfilled result.
        ASSERT_EQ(0, finder.FindConnection(c.input, "", result)) << c.input;
        EXPECT_EQ(c.ip, result.ip);
        EXPECT_EQ(c.port, result.port);
        EXPECT_EQ(c.method, result.method);
        // The first candidate answers true, so the search stops after one try.
        EXPECT_EQ(1u, finder.attempts().size()) << "the first stage answered";
    }
}

// Malformed ports are rejected before any worker is created. The file logger records the reason
// for each rejected input.
TEST(ConnectionFinder, InvalidInputIsReportedWithoutAnyTest) {
    vanetest::PollClock clock;
    vanetest::TempDir dir;
    const std::string logPath = dir.file("log.txt");
    ASSERT_EQ(0, Logger::Initialize(Logger::TYPE_FILE, logPath, "", "", 9, 1));
    // "60a0" has a non-digit, 99999 is above 65535, and "port" is not a number at all.
    for (const char *input : {"backup:60a0", "backup.example:99999", "10.0.0.1:port"}) {
        ScriptedFinder finder;
        ConnectionFinder::Connection result;
        EXPECT_EQ(-1, finder.FindConnection(input, "", result)) << input;
        EXPECT_TRUE(finder.attempts().empty()) << input;
        EXPECT_EQ(ConnectionFinder::ERR_INVALID_INPUT, finder.GetLastError()) << input;
        EXPECT_EQ("Input is invalid or cannot be resolved", finder.GetLastErrorMessage());
    }
    Logger::Destroy();
    const std::string log = vanetest::readFile(logPath);
    // Only the two numeric-looking ports are searched for in the log. The message for "port" is
    // not checked.
    EXPECT_NE(std::string::npos, log.find("invalid port: 60a0"));
    EXPECT_NE(std::string::npos, log.find("invalid port: 99999"));
}

TEST(ConnectionFinder, LastKnownAddressIsTriedFirst) {
    vanetest::PollClock clock;
    for (const char *input : {"192.168.1.20", "localhost:7000"}) {
        const std::string lastIp = input[0] == '1' ? "192.168.1.20" : "127.0.0.1";
        ScriptedFinder finder;
        ConnectionFinder::Connection result;
        EXPECT_EQ(-1, finder.FindConnection(input, lastIp, result));
        const std::vector<Attempt> attempts = finder.attempts();
        ASSERT_FALSE(attempts.empty());
        for (const Attempt &a : attempts) {
            // Only an exact match counts; the rest keep the rank of their kind.
            EXPECT_EQ(a.ip == lastIp ? 0 : 0x400, a.priority) << describe(attempts);
        }
    }
}

// With a proxy set, the search runs four stages against one target: attempts 0 to 3 use method
// 0x12, attempts 4 to 7 use 0x13, attempt 8 uses 0x2 and attempt 9 uses 0x3. Only the first eight
// go through the proxy.
TEST(ConnectionFinder, ThroughTheProxyFirstWithEveryAuthTypeThenDirect) {
    vanetest::PollClock clock;
    ScriptedFinder finder;
    finder.SetProxy(officeProxy(ProxyInfo::AUTH_AUTO));
    ConnectionFinder::Connection result;
    EXPECT_EQ(-1, finder.FindConnection("203.0.113.5:6000", "", result));

    const std::vector<Attempt> attempts = finder.attempts();
    ASSERT_EQ(10u, attempts.size()) << describe(attempts);
    const ConnectMethod methods[] = {0x12, 0x13, 0x2, 0x3};
    const size_t stageStart[] = {0, 4, 8, 9};
    for (int stage = 0; stage < 4; ++stage) {
        // Stage 3 runs to the end of the list. The other stages end where the next one starts.
        const size_t end = stage == 3 ? attempts.size() : stageStart[stage + 1];
        for (size_t i = stageStart[stage]; i < end; ++i) {
            const Attempt &a = attempts[i];
            EXPECT_EQ("203.0.113.5", a.ip);
            EXPECT_EQ(6000u, a.port);
            EXPECT_EQ(methods[stage], a.method) << describe(attempts);
            EXPECT_EQ(0x400, a.priority);
            if (stage < 2) {
                ASSERT_TRUE(a.hasProxy);
                // Within each proxied stage the auth type is the position plus one. For example,
                // attempt 5 is position 1 of the stage starting at 4, so it expects auth type 2.
                EXPECT_EQ(static_cast<int>(i - stageStart[stage]) + 1, a.proxy.auth_type);
                EXPECT_EQ("127.0.0.1", a.proxy.proxy_ip);
            } else {
                EXPECT_FALSE(a.hasProxy);
            }
        }
    }
    EXPECT_EQ(ConnectionFinder::ERR_NO_ANSWER, finder.GetLastError());
    EXPECT_EQ("Failed to connect to server address: 203.0.113.5:6000",
              finder.GetLastErrorMessage());
    // After a failed search, the finder reports no proxy in use.
    EXPECT_FALSE(finder.GetProxy().use_proxy);
}

// The configured auth type decides whether the BASIC try carries the credentials: AUTO, BASIC and
// the unknown value 9 do, while NONE, NTLMV1 and NTLMV2 do not. Every other proxied try always
// carries them.
TEST(ConnectionFinder, BasicCarriesThePasswordOnlyWhereTheSettingsSendItThatWay) {
    vanetest::PollClock clock;
    struct Case {
        ProxyInfo::AuthType configured;
        bool basicHasPassword;
    } cases[] = {
        {ProxyInfo::AUTH_AUTO, true},    {ProxyInfo::AUTH_BASIC, true},
        {ProxyInfo::AUTH_NONE, false},   {ProxyInfo::AUTH_NTLMV1, false},
        {ProxyInfo::AUTH_NTLMV2, false}, {static_cast<ProxyInfo::AuthType>(9), true},
    };
    for (const Case &c : cases) {
        ScriptedFinder finder;
        finder.SetProxy(officeProxy(c.configured));
        ConnectionFinder::Connection result;
        // The return value is not needed. Only the recorded tries are inspected.
        finder.FindConnection("10.1.1.1", "", result);
        for (const Attempt &a : finder.attempts()) {
            if (!a.hasProxy) {
                continue;
            }
            const bool carries = a.proxy.active_auth && a.proxy.password == "Sesame-42" &&
                                 a.proxy.user_name == "alice";
            if (a.proxy.auth_type == ProxyInfo::AUTH_BASIC) {
                EXPECT_EQ(c.basicHasPassword, carries) << "configured " << c.configured;
            } else {
                EXPECT_TRUE(carries)
                    << "configured " << c.configured << " test " << a.proxy.auth_type;
            }
        }
    }
}

TEST(ConnectionFinder, ResultNamesTheProxyOnlyWhenItWasReachedThroughIt) {
    vanetest::PollClock clock;
    vanetest::TempDir dir;
    const std::string logPath = dir.file("log.txt");
    ASSERT_EQ(0, Logger::Initialize(Logger::TYPE_FILE, logPath, "", "", 9, 1));
    // Debug level for conn_finder makes the finder log the proxy line that is checked at the end.
    Logger::SetCompLevel("DEFAULT", "conn_finder", Logger::LEVEL_DEBUG);

    struct Case {
        const char *name;
        ProxyInfo proxy;
        bool proxyAnswers;
        ConnectMethod method;
        bool resultUsesProxy;
        // Attempt counts: all four proxied tries of the first stage are recorded before one
        // answers; a failing proxy gives 4 + 4 proxied tries + 1 direct = 9; a switched-off proxy
        // gives 1.
        size_t attempts;
    } cases[] = {
        {"through the proxy", officeProxy(ProxyInfo::AUTH_NTLMV2), true, 0x11, true, 4},
        {"proxy fails, direct works", officeProxy(ProxyInfo::AUTH_NTLMV2), false, 0x1, false, 9},
        {"proxy switched off",
         [] {
             ProxyInfo p = officeProxy(ProxyInfo::AUTH_BASIC);
             p.use_proxy = false;
             return p;
         }(),
         false, 0x1, false, 1},
    };
    for (const Case &c : cases) {
        ScriptedFinder finder;
        finder.SetProxy(c.proxy);
        const bool proxyAnswers = c.proxyAnswers;
        finder.answers = [proxyAnswers](const Attempt &a) {
            // Proxy tries answer as the case says. Direct tries always answer, so the first direct
            // stage wins when the proxy fails.
            return IsProxyConnect(a.method) ? proxyAnswers : true;
        };
        ConnectionFinder::Connection result;
        ASSERT_EQ(0, finder.FindConnection("10.1.1.1", "", result)) << c.name;
        EXPECT_EQ("10.1.1.1", result.ip);
        EXPECT_EQ(5510u, result.port);
        EXPECT_EQ(c.method, result.method) << c.name;
        EXPECT_EQ(c.attempts, finder.attempts().size()) << c.name;
        EXPECT_EQ(ConnectionFinder::ERR_NONE, finder.GetLastError());
        EXPECT_EQ("", finder.GetLastErrorMessage());
        const ProxyInfo &got = finder.GetProxy();
        EXPECT_EQ(c.resultUsesProxy, got.use_proxy) << c.name;
        // use_sys_proxy is cleared in every case, including the one that went through the proxy.
        EXPECT_FALSE(got.use_sys_proxy);
        if (c.resultUsesProxy) {
            // The user's own settings, not those of the test that answered.
            EXPECT_EQ(ProxyInfo::AUTH_NTLMV2, got.auth_type);
            EXPECT_EQ("127.0.0.1", got.proxy_ip);
            EXPECT_EQ(3128, got.proxy_port);
            EXPECT_EQ("Sesame-42", got.password);
        } else {
            EXPECT_EQ("", got.proxy_ip);
        }
        // No server id is set by these searches.
        EXPECT_EQ("", finder.GetServerId());
    }
    Logger::Destroy();
    const std::string log = vanetest::readFile(logPath);
    EXPECT_NE(std::string::npos,
              log.find("through proxy 127.0.0.1 with port 3128, username = alice, domain = Corp"));
    // Even at debug level, the log names the proxy's address, user and domain but not the
    // password.
    EXPECT_EQ(std::string::npos, log.find("Sesame-42"));
}

TEST(ConnectionFinder, AbortAfterTheFirstStageEndsTheSearch) {
    vanetest::PollClock clock;
    int abortFlag = 0;
    FlagAborter aborter(&abortFlag);
    ScriptedFinder finder;
    finder.SetAborter(&aborter);
    // The flag is set from the candidate's task and read through the aborter, hence the atomic
    // store. The only first-stage try raises it, so the check before the second stage ends the
    // search.
    finder.answers = [&abortFlag](const Attempt &) {
        __atomic_store_n(&abortFlag, 1, __ATOMIC_RELAXED);
        return false;
    };
    ConnectionFinder::Connection result;
    EXPECT_EQ(-1, finder.FindConnection("192.168.7.7", "", result));
    EXPECT_EQ(1u, finder.attempts().size()) << "the second stage never ran";
    EXPECT_EQ(ConnectionFinder::ERR_ABORTED, finder.GetLastError());
    EXPECT_EQ("Interrupted", finder.GetLastErrorMessage());
    EXPECT_TRUE(result.ip.empty());
}

// The name is split at the last colon, so "a:b:7" gives "a:b" and 7. An empty port keeps the
// default 5510. On failure the name and port stay unchanged. 4294967297 is 2^32 + 1 and is
// rejected rather than wrapping to 1.
TEST(ConnectionFinder, GetNameAndPort) {
    struct Case {
        const char *input;
        int rc;
        const char *name;
        uint32_t port;
    } cases[] = {
        {"backup", 0, "backup", 5510},
        {"backup:6000", 0, "backup", 6000},
        {"backup:", 0, "backup", 5510},
        {":80", 0, "", 80},
        {"", 0, "", 5510},
        {"a:b:7", 0, "a:b", 7},
        {"backup:65535", 0, "backup", 65535},
        {"backup:6x", -1, "unchanged", 5510},
        {"backup:-1", -1, "unchanged", 5510},
        {"backup:65536", -1, "unchanged", 5510},
        {"backup:4294967297", -1, "unchanged", 5510},
    };
    for (const Case &c : cases) {
        std::string name = "unchanged";
        uint32_t port = 5510;
        EXPECT_EQ(c.rc, GetNameAndPort(c.input, name, port)) << c.input;
        EXPECT_EQ(c.name, name) << c.input;
        EXPECT_EQ(c.port, port) << c.input;
    }
}

// 0x13 ranks like WAN, and 0x101 ranks like LAN at 0x200. In the comparisons, WAN over LAN gives
// 1, LAN against DN gives -1, and WAN against DN gives 0.
TEST(ConnectionFinder, ModeRanks) {
    struct Case {
        ConnectMethod method;
        int rank;
    } cases[] = {
        {0, 0},         {CONNECT_METHOD_LAN, 0x200},        {CONNECT_METHOD_WAN, 0x400},
        {0x13, 0x400},  {CONNECT_METHOD_HOLE_PUNCH, 0x800}, {CONNECT_METHOD_RELAY, 0x1000},
        {0x101, 0x200},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.rank, ConnectionFinder::GetConnectionModeRank(c.method)) << c.method;
    }
    EXPECT_EQ(1, ConnectionFinder::IsConnectionBetter(CONNECT_METHOD_WAN, CONNECT_METHOD_LAN));
    EXPECT_EQ(-1, ConnectionFinder::IsConnectionBetter(CONNECT_METHOD_LAN, CONNECT_METHOD_DN));
    EXPECT_EQ(0, ConnectionFinder::IsConnectionBetter(CONNECT_METHOD_WAN, CONNECT_METHOD_DN));
}

} // namespace
