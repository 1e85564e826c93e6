// The local socket's server under a flood of half requests from many users:
// how many reading threads it runs, and whether a good request is still
// answered meanwhile.
#include "lib/ipc/ipc_listener.h"
#include "lib/ipc/ipc_sender.h"
#include "lib/ipc/ipc_server.h"
#include "lib/protocol/pobject.h"
#include "testing/support/local_users.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

size_t threadsOfThisProcess() {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// A server on the daemon's socket path in a sandbox root, served by a thread
// of its own that answers every request with {"ok": 1}.
class IPCServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to connect as other users";
        }
        std::filesystem::create_directory(m_dir.file("tmp"));
        ASSERT_EQ(m_listener.prepare(kIPCSocketPath), 0);
        ::chmod(m_dir.file("tmp").c_str(), 01777);
        ::chmod(m_dir.path().c_str(), 0755);
        ::chmod(m_dir.file("tmp/norvane-nvq-backupd.sock").c_str(), 0666);
        m_server = std::make_unique<IPCServer>(m_listener, limits());
        m_serving = std::thread([this] {
            while (!m_stop) {
                IPCServer::Request request;
                if (m_server->next(request, 20ms) == IPCServer::Event::kRequest) {
                    PObject answer;
                    answer["ok"] = 1;
                    IPCServer::reply(request, answer);
                }
            }
        });
    }
    void TearDown() override {
        m_stop = true;
        if (m_serving.joinable()) {
            m_serving.join();
        }
        m_server.reset();
    }

    static IPCServer::Limits limits() {
        IPCServer::Limits limits;
        limits.connections = 32;
        limits.connectionsPerUser = 8;
        limits.requestDeadline = 1s;
        limits.readerIdle = 300ms;
        return limits;
    }

    vanetest::TempDir m_dir;
    vanetest::ScopedEnv m_root{"HALCYRA_ROOT", m_dir.path()};
    IPCListener m_listener;
    std::unique_ptr<IPCServer> m_server;
    std::atomic<bool> m_stop{false};
    std::thread m_serving;
};

// Ten users each keep sixteen half requests open (twice what a user may have
// read at once) and open a new one for each the server cuts. The server never
// runs more reading threads than connections it reads at once, answers a good
// request all the same, and once the flood is over its threads end.
TEST_F(IPCServerTest, AFloodOfHalfRequestsKeepsTheReadingThreadsWithinTheLimitsUntilTheyIdle) {
    // The first request goes out before the reading threads exist.
    const auto ask = [] {
        IPCSender sender;
        PObject request;
        request["action"] = "get_status";
        PObject reply;
        return sender.connect(kIPCSocketPath) == 0 && sender.send(request, true, reply) == 0 &&
               reply["ok"].asInteger() == 1u;
    };
    // The test's own threads and the serving thread; no reading thread yet.
    const size_t idle = threadsOfThisProcess();
    ASSERT_TRUE(ask());
    EXPECT_TRUE(vanetest::waitUntil([&] { return threadsOfThisProcess() == idle; }, 5s))
        << "the reading thread of the first request never ended";

    constexpr size_t kUsers = 10;
    const std::string halfRequest("\x42\x10\x00", 3);
    const std::string socket = m_dir.file("tmp/norvane-nvq-backupd.sock");
    std::vector<std::unique_ptr<vanetest::HeldRequests>> users;
    for (size_t i = 0; i < kUsers; ++i) {
        users.push_back(
            std::make_unique<vanetest::HeldRequests>(socket, uid_t(61001 + i), 16, halfRequest));
    }
    size_t most = 0;
    bool answered = true;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        most = std::max(most, threadsOfThisProcess());
        std::this_thread::sleep_for(2ms);
        if (std::chrono::steady_clock::now() > end - 1s && answered) {
            const auto asked = std::chrono::steady_clock::now();
            answered = ask() && std::chrono::steady_clock::now() - asked < limits().requestDeadline;
        }
    }
    size_t opened = 0;
    for (const auto &user : users) {
        opened += user->opened();
    }
    EXPECT_GT(opened, kUsers * 16 * 2) << "the server cut too few for a flood";
    EXPECT_TRUE(answered) << "a good request was not answered in time beside the flood";
    // Beside the test's own threads, one per user.
    EXPECT_LE(most - idle - kUsers, limits().connections);

    users.clear();
    EXPECT_TRUE(vanetest::waitUntil([&] { return threadsOfThisProcess() == idle; }, 10s))
        << threadsOfThisProcess() << " threads, " << idle << " when idle";
}

} // namespace
