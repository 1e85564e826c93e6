// Starts the real norvane-backupd in a sandbox root and talks to it through
// the local client, as the desktop application would.

#include "lib/ipc/ipc_sender.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/build_paths.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kDaemonWorkingSpace[] = "/Library/Norvane/Halcyra/data";
const char kSystemLog[] = "/var/log/system.log";
// Generous bounds for things that take a moment; none is a speed check.
constexpr auto kPatience = 20s;
// The daemon's time scale in these tests.
constexpr int kTimeScale = 10;

// One daemon in its own root. Its accept wait is shortened so that a stop
// takes effect quickly.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_sandbox.start("apple-silicon", error)) << error;
        fs::create_directories(host("/tmp"));
    }

    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::string error;
        m_sandbox.stop(error);
        vanetest::expectNoBuildPathsInLogs(m_root.path());
    }

    std::string host(const std::string &path) const { return m_root.path() + path; }

    void start() {
        const std::string program = vanetest::buildDir() + "/norvane-backupd";
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }

    // Starts the daemon and waits until it serves: the socket listens before
    // the start-up has run, the first answer comes after it.
    void startServing() {
        start();
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!vanetest::socketListening(host(kSocket))) {
            int status = 0;
            ASSERT_EQ(::waitpid(m_pid, &status, WNOHANG), 0) << "the daemon ended at start-up";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the socket never listened";
            std::this_thread::sleep_for(20ms);
        }
        IPCSender sender;
        PObject request;
        request["action"] = "get_status";
        PObject reply;
        ASSERT_EQ(sender.connect(kSocket), 0);
        ASSERT_EQ(sender.send(request, true, reply), 0);
    }

    // The daemon's exit status once it ended, or -1000 when it does not end.
    int waitForExit() {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1000;
    }

    // Runs the local client with one request; its exit status, and what it
    // printed in `output`.
    int runClient(const std::string &requestJson, std::string &output) {
        const std::string command =
            vanetest::buildDir() + "/testing/local-client/vane-local-client '" + requestJson + "'";
        FILE *pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << command;
            return -1;
        }
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        const int status = ::pclose(pipe);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The reply the local client printed, parsed; the client's exit status
    // must be 0.
    PObject ask(const std::string &requestJson) {
        std::string output;
        EXPECT_EQ(runClient(requestJson, output), 0) << requestJson << "\n" << output;
        PObject reply;
        EXPECT_TRUE(ObjectReader::fromString(output, reply)) << output;
        return reply;
    }

    std::string systemLog() const { return vanetest::readFile(host(kSystemLog)); }
    std::string daemonLog() const {
        return vanetest::readFile(host(kDaemonWorkingSpace) + "/log/log.txt");
    }

    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    // The daemon learns the Mac it runs on at start: a simulated one.
    vanetest::MacSandbox m_sandbox{m_root.path()};
    vanetest::ScopedEnv m_scaleEnv{"HALCYRA_TIME_SCALE", std::to_string(kTimeScale)};
    pid_t m_pid = -1;
};

TEST_F(DaemonTest, StatusCarriesTheStateTheActivityLogAndTheLinkSettings) {
    // Activity-log entries left by an earlier run.
    fs::create_directories(host(kDaemonWorkingSpace));
    ASSERT_EQ(LogDB::initialize(host(kDaemonWorkingSpace) + "/log-db.sqlite"), 0);
    for (int i = 0; i < 3; ++i) {
        LogData entry;
        entry.time = 1700000000 + i;
        entry.type = vanenvk::LOG_TASK_FINISH;
        entry.event = "{\"task_name\":\"nightly " + std::to_string(i) + "\"}";
        ASSERT_EQ(LogDB::insertLog(entry), 0);
    }
    LogDB::destroy();
    startServing();

    const PObject reply = ask(R"({"action": "get_status", "log_id": 0})");

    // Nothing linked yet: a login is needed.
    EXPECT_EQ(reply["status"].asInteger(), 4097u) << reply.toString();
    const PObject &content = reply["content"];
    EXPECT_EQ(content["last_backup_result"]["last_success_time"].asInteger(), 0u);
    EXPECT_TRUE(content["last_backup_result"].hasMember("last_backup_status"));
    EXPECT_FALSE(content.hasMember("transfer"));
    EXPECT_FALSE(content.hasMember("next_backup_time"));
    EXPECT_EQ(content["log_count"].asInteger(), 3u);
    const PObject::array_type &logs = content["logs"].asArray();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0]["event"].asString(), "{\"task_name\":\"nightly 2\"}");
    EXPECT_EQ(logs[0]["time"].asInteger(), 1700000002u);
    EXPECT_EQ(logs[0]["type"].asInteger(), 1102u);
    EXPECT_EQ(logs[2]["event"].asString(), "{\"task_name\":\"nightly 0\"}");

    // A daemon that was never linked.
    EXPECT_EQ(reply["connection"].toString(), R"({"address": "", "port": 0, "username": ""})");
    const PObject &proxy = reply["proxy"];
    for (const char *flag : {"use_proxy", "use_sys_proxy", "active_auth"}) {
        EXPECT_TRUE(proxy.hasMember(flag) && !proxy[flag].asBool()) << flag;
    }
    for (const char *text : {"proxy_ip", "proxy_username", "host", "domain"}) {
        EXPECT_TRUE(proxy[text].isString() && proxy[text].asString().empty()) << text;
    }
    EXPECT_EQ(proxy["proxy_port"].asInteger(), 0u);
    EXPECT_TRUE(proxy.hasMember("proxy_password"));
    EXPECT_TRUE(proxy.hasMember("has_proxy_password") && !proxy["has_proxy_password"].asBool());

    const PObject quiet = ask(R"({"action": "get_status"})");
    EXPECT_FALSE(quiet["content"].hasMember("logs")) << "no log_id, no logs";
    EXPECT_FALSE(quiet["content"].hasMember("log_count"));
    EXPECT_TRUE(quiet.hasMember("connection"));
}

TEST_F(DaemonTest, RequestsWithoutAKnownActionGetANullReplyAndServingGoesOn) {
    startServing();
    for (const char *request : {R"({"log_id": 1})", R"({"action": "no_such_command"})",
                                R"({"action": ""})", R"({"action": 5})", R"("get_status")"}) {
        EXPECT_TRUE(ask(request).isNull()) << request;
    }

    // A client that goes away without a request costs only a log line.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = host(kSocket);
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    EXPECT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));
    EXPECT_NE(daemonLog().find("failed to receive request"), std::string::npos) << daemonLog();
    EXPECT_NE(daemonLog().find("No handler registered for action '5'"), std::string::npos);
}

int connectTo(const std::string &socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
        return fd;
    }
    ADD_FAILURE() << "cannot connect to " << socketPath;
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

// A connected client that sends the given bytes, either at once or one byte
// at a time, and then stays silent with the connection open until the test
// ends. It notes when the daemon closed the connection.
class HostileClient {
public:
    HostileClient(const std::string &socketPath, const std::string &bytes,
                  std::chrono::milliseconds dripEvery)
        : m_fd(connectTo(socketPath)), m_start(std::chrono::steady_clock::now()) {
        if (m_fd < 0) {
            return;
        }
        m_thread = std::thread([this, bytes, dripEvery] { run(bytes, dripEvery); });
    }
    ~HostileClient() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    HostileClient(const HostileClient &) = delete;
    HostileClient &operator=(const HostileClient &) = delete;

    // How long after connecting the daemon closed the connection, when it did.
    std::optional<std::chrono::steady_clock::duration> closedAfter() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closedAfter;
    }

private:
    // A zero `dripEvery` sends everything at once; otherwise one byte each time.
    void run(const std::string &bytes, std::chrono::milliseconds dripEvery) {
        // The socket buffer may take less than everything; the rest does not matter.
        const bool drip = dripEvery.count() > 0;
        size_t done = 0;
        while (!m_stop && done < bytes.size()) {
            const size_t piece = drip ? 1 : bytes.size() - done;
            const ssize_t n = ::send(m_fd, bytes.data() + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
            if (drip) {
                std::this_thread::sleep_for(dripEvery);
            }
        }
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char byte;
                if (::recv(m_fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_closedAfter = std::chrono::steady_clock::now() - m_start;
                    return;
                }
            }
        }
    }

    int m_fd = -1;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::optional<std::chrono::steady_clock::duration> m_closedAfter;
};

// The time a request has to arrive is scaled down less here, so that a loaded
// machine answering slowly is never mistaken for a client kept waiting.
class HostileClientsTest : public DaemonTest {
protected:
    static constexpr int kScale = 2;
    static constexpr std::chrono::milliseconds kRequestTimeout{5000 / kScale};
    vanetest::ScopedEnv m_slowerScale{"HALCYRA_TIME_SCALE", std::to_string(kScale)};
};

// Requests are read side by side: whatever other clients do, a good client
// is answered before the time a request has to arrive has passed (read one
// after the other, it would wait out each hostile connection in turn), and
// every hostile connection is closed once that time has passed.
TEST_F(HostileClientsTest, DoNotKeepOthersWaiting) {
    startServing();
    const std::string path = host(kSocket);
    // A buffer value announcing 100 MiB (tag 0x20, 32-bit length), and a
    // string announcing its full 64 KiB that never comes.
    const std::string hugeBuffer = std::string("\x20\x06\x40\x00\x00", 5) + "only a little";
    std::string emptyMaps = "\x41";
    for (int i = 0; i < 10000; ++i) {
        emptyMaps += "\x42\x40";
    }
    emptyMaps += "\x40";
    const std::string request = std::string("\x42\x10\x00\x06", 4) + "action" +
                                std::string("\x10\x00\x0a", 3) + "get_status\x40";
    // Dripped this slowly, the request would take several times the
    // allowed time to arrive whole.
    const auto dripEvery = kRequestTimeout / 10;
    struct Case {
        const char *name;
        std::string bytes;
        int connections;
        std::chrono::milliseconds dripEvery;
    };
    // Each round stays within what one user may have open at once, so no
    // hostile connection is closed early to make room.
    const std::vector<std::vector<Case>> rounds = {
        {
            {"silent", "", 1, 0ms},
            {"garbage", std::string("\x99\xff garbage \x00\x01", 13), 1, 0ms},
            {"100 MiB buffer", hugeBuffer, 1, 0ms},
            {"nested 10,000 deep", std::string(10000, '\x41'), 1, 0ms},
            {"10,000 empty maps", emptyMaps, 1, 0ms},
            {"stalled string", std::string("\x10\xff\xff", 3) + "abc", 1, 0ms},
            {"dripping a request", request, 1, dripEvery},
        },
        {
            {"ten silent", "", 10, 0ms},
        },
    };
    for (const std::vector<Case> &round : rounds) {
        std::vector<std::pair<const char *, std::unique_ptr<HostileClient>>> hostile;
        for (const Case &c : round) {
            for (int i = 0; i < c.connections; ++i) {
                hostile.emplace_back(c.name,
                                     std::make_unique<HostileClient>(path, c.bytes, c.dripEvery));
            }
        }
        const std::string names = round.size() == 1 ? round[0].name : "mixed";
        std::this_thread::sleep_for(50ms);
        // Asked from this process, so that only the daemon's part is timed.
        const auto start = std::chrono::steady_clock::now();
        IPCSender sender;
        PObject request;
        request["action"] = "get_status";
        PObject reply;
        ASSERT_EQ(sender.connect(kSocket), 0) << names;
        EXPECT_EQ(sender.send(request, true, reply), 0) << names;
        EXPECT_LT(std::chrono::steady_clock::now() - start, kRequestTimeout) << names;
        EXPECT_TRUE(reply.hasMember("status")) << names;

        // Counted from accept, not from the last byte: the dripping client
        // never stops sending and is closed all the same.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        for (const auto &[name, client] : hostile) {
            while (!client->closedAfter() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_TRUE(client->closedAfter()) << name;
            EXPECT_LT(*client->closedAfter(), 3 * kRequestTimeout) << name;
        }
    }
    int status = 0;
    EXPECT_EQ(::waitpid(m_pid, &status, WNOHANG), 0) << "the daemon ended";
    EXPECT_NE(daemonLog().find("failed to receive request"), std::string::npos);
}

// Whatever someone put at the socket path is removed, never followed, and
// the daemon starts: a folder of any depth (each holding links out of it), or
// a link to a folder. Nothing outside the socket's folder is touched, and
// nothing but the socket is left in it once the removal has ended.
TEST_F(DaemonTest, AnythingAtTheSocketPathMakesWayForTheSocket) {
    const std::string outsideFile = host("/outside.txt");
    const std::string outsideFolder = host("/outside");
    const std::string socket = host(kSocket);
    const struct {
        const char *name;
        int depth; // 0: a link to the outside folder
    } cases[] = {{"one folder", 1},
                 {"40 folders deep", 40},
                 {"200 folders deep", 200},
                 {"a link to a folder", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(vanetest::writeFile(outsideFile, "keep me"));
        fs::create_directories(outsideFolder);
        ASSERT_TRUE(vanetest::writeFile(outsideFolder + "/inside.txt", "keep me too"));
        if (c.depth == 0) {
            fs::create_symlink(outsideFolder, socket);
        } else {
            std::string level = socket;
            for (int i = 0; i < c.depth; ++i) {
                fs::create_directory(level);
                ASSERT_TRUE(vanetest::writeFile(level + "/file", "x"));
                fs::create_symlink(outsideFolder, level + "/to-folder");
                fs::create_symlink(outsideFile, level + "/to-file");
                level += "/d";
            }
        }

        startServing();
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(socket)));
        EXPECT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));
        EXPECT_EQ(vanetest::readFile(outsideFile), "keep me");
        EXPECT_EQ(vanetest::readFile(outsideFolder + "/inside.txt"), "keep me too");
        const auto onlyTheSocketLeft = [&] {
            for (const auto &entry : fs::directory_iterator(host("/tmp"))) {
                if (entry.path() != socket) {
                    return false;
                }
            }
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!onlyTheSocketLeft() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(onlyTheSocketLeft());

        ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
        EXPECT_EQ(waitForExit(), 0);
    }
}

TEST_F(DaemonTest, SigtermStopsTheDaemonAndRemovesItsSocket) {
    // Something left at the socket path does not stop the start, and a link
    // there is replaced, never followed.
    const std::string outside = host("/outside.txt");
    ASSERT_TRUE(vanetest::writeFile(outside, "keep me"));
    fs::create_symlink(outside, host(kSocket));
    startServing();
    EXPECT_EQ(vanetest::readFile(outside), "keep me");
    EXPECT_EQ(fs::status(host(kSocket)).permissions() & fs::perms::all, fs::perms(0666));
    EXPECT_TRUE(ask(R"({"action": "get_status"})").hasMember("status"));

    ASSERT_EQ(::kill(m_pid, SIGTERM), 0);
    EXPECT_EQ(waitForExit(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(host(kSocket))));
    const std::string log = systemLog();
    const auto starts = log.find("NVQ backup service starts\n");
    const auto stops = log.find("NVQ backup service stops\n");
    ASSERT_NE(starts, std::string::npos) << log;
    ASSERT_NE(stops, std::string::npos) << log;
    EXPECT_LT(starts, stops);
}

TEST_F(DaemonTest, AnyLocalUserMayAskForTheStatus) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Let another user reach the socket inside the sandbox, as on a Mac.
    fs::permissions(m_root.path(), fs::perms(0755));
    fs::permissions(host("/tmp"), fs::perms(01777));
    startServing();

    const std::string client = vanetest::buildDir() + "/testing/local-client/vane-local-client";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const uid_t nobody = 65534;
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            ::_exit(126);
        }
        ::execl(client.c_str(), client.c_str(), R"({"action": "get_status"})",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << output;
    PObject reply;
    ASSERT_TRUE(ObjectReader::fromString(output, reply)) << output;
    EXPECT_TRUE(reply.hasMember("status"));
    EXPECT_TRUE(reply.hasMember("connection"));
}

// Requests may carry passwords: the client sends only to a daemon of root or
// of its own user, as the kernel tells it for the connected socket, never to
// another user listening at (or behind a link at) the daemon's path.
TEST_F(DaemonTest, TheClientSendsNothingToASocketOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to listen as another user";
    }
    fs::permissions(m_root.path(), fs::perms(0755));
    fs::permissions(host("/tmp"), fs::perms(01777));
    const uid_t nobody = 65534;
    struct Case {
        const char *name;
        bool throughLink;
        // What a check of the path would see is root's, but another user listens.
        bool fileOfRoot;
    };
    const Case cases[] = {
        {"another user's socket at the path", false, false},
        {"a link at the path to another user's socket", true, false},
        {"another user listening behind a socket file of root", false, true},
    };
    for (const Case &c : cases) {
        const std::string listening = c.throughLink ? host("/tmp/elsewhere.sock") : host(kSocket);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        // The other user listens and reports how many bytes reached it.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
                ::_exit(126);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            listening.copy(address.sun_path, sizeof(address.sun_path) - 1);
            if (fd < 0 ||
                ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
                ::listen(fd, 8) != 0) {
                ::_exit(125);
            }
            long total = 0;
            (void)!::write(report[1], "r", 1);
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 1000) > 0) {
                const int connection = ::accept(fd, nullptr, nullptr);
                char buffer[4096];
                ssize_t n = 0;
                while (connection >= 0 && (n = ::read(connection, buffer, sizeof(buffer))) > 0) {
                    total += n;
                }
                if (connection >= 0) {
                    ::close(connection);
                }
            }
            (void)!::write(report[1], &total, sizeof(total));
            ::_exit(0);
        }
        ::close(report[1]);
        char ready = 0;
        ASSERT_EQ(::read(report[0], &ready, 1), 1) << c.name;
        if (c.throughLink) {
            fs::create_symlink(listening, host(kSocket));
        }
        if (c.fileOfRoot) {
            ASSERT_EQ(::lchown(listening.c_str(), 0, 0), 0) << c.name;
        }

        std::string output;
        EXPECT_EQ(runClient(R"({"action": "auth_admin", "password": "secret"})", output), 1)
            << c.name << ": " << output;
        long received = -1;
        ASSERT_EQ(::read(report[0], &received, sizeof(received)),
                  static_cast<ssize_t>(sizeof(received)))
            << c.name;
        EXPECT_EQ(received, 0) << c.name << ": the client sent its request";
        ::close(report[0]);
        ::waitpid(pid, nullptr, 0);
        fs::remove(host(kSocket));
        fs::remove(listening);
    }
}

TEST_F(DaemonTest, AProductFolderThatCannotBeMadeEndsTheStart) {
    fs::remove_all(host("/Library/Norvane/Halcyra")); // the sandbox installed the driver there
    fs::create_directories(host("/Library/Norvane"));
    ASSERT_TRUE(vanetest::writeFile(host("/Library/Norvane/Halcyra"), "not a folder"));
    start();
    EXPECT_EQ(waitForExit(), 255);
    EXPECT_NE(systemLog().find("failed to create service working directory\n"), std::string::npos)
        << systemLog();
    EXPECT_FALSE(fs::exists(host(kSocket)));
}

} // namespace
