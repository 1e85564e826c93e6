// Teardowns whose simulated Mac stopped answering: the sandbox's stop (in a
// test's process and as the command) and the daemon's end in bounded time,
// kill what did not end and say so. Each stop runs under a limit of the test's
// own, so one that hangs fails the test instead of hanging it.
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/daemon_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <ostream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Far above the sandbox's own limits, far below the test's time-out.
constexpr auto kHangLimit = 30s;

struct Wedge {
    const char *name;
    // A stopped macsimd takes no connection itself, but the kernel queues
    // them while its listening socket has room; with the queue full even the
    // connect waits.
    bool fullQueue;
    // Stopped through `macsim-sandbox stop`, as scripts do, instead of in the
    // test's process.
    bool byCommand;
};

void PrintTo(const Wedge &wedge, std::ostream *out) {
    *out << wedge.name;
}

// Connects without waiting until the listener's queue takes no more; the
// connections are kept open (and queued) until closed.
std::vector<int> fillQueue(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::vector<int> held;
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            const int failure = errno;
            ::close(fd);
            EXPECT_EQ(failure, EAGAIN) << std::strerror(failure);
            return held;
        }
        held.push_back(fd);
    }
    ADD_FAILURE() << "the listener's queue never filled";
    return held;
}

// Runs `macsim-sandbox stop <root>` for at most kHangLimit: its exit code
// (-1 when it had to be killed) and what it printed on standard error.
std::pair<int, std::string> stopByCommand(const std::string &root) {
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) {
        return {-1, "no pipe"};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::execl(MACSIM_SANDBOX_BINARY, MACSIM_SANDBOX_BINARY, "stop", root.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(err[1]);
    int status = 0;
    const bool ended =
        vanetest::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kHangLimit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(err[0]);
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

class WedgedSimStopTest : public ::testing::TestWithParam<Wedge> {};

TEST_P(WedgedSimStopTest, TheStopEndsInBoundedTimeKillsMacsimdAndSaysSo) {
    const Wedge wedge = GetParam();
    vanetest::TempDir dir;
    vanetest::MacSandbox sandbox(dir.path());
    std::string error;
    ASSERT_TRUE(sandbox.start("apple-silicon", error)) << error;
    const pid_t pid = sandbox.pid();
    ASSERT_GT(pid, 0);
    // Stopped, macsimd neither reads the shutdown nor answers it.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    std::vector<int> queued;
    if (wedge.fullQueue) {
        queued = fillQueue(dir.path() + "/.macsim/macsimd.sock");
        ASSERT_FALSE(queued.empty());
    }

    bool stopped = false;
    bool hung = false;
    if (wedge.byCommand) {
        // The command knows macsimd by its pid file only: to it, the test's
        // own child is a process it cannot reap.
        const auto [code, text] = stopByCommand(dir.path());
        hung = code == -1;
        stopped = code == 0;
        error = text;
    } else {
        auto stop = std::async(std::launch::async, [&] {
            std::string failure;
            const bool done = sandbox.stop(failure);
            return std::make_pair(done, failure);
        });
        hung = stop.wait_for(kHangLimit) != std::future_status::ready;
        if (hung) {
            // Lets the hung stop return, so the test can end.
            ::kill(pid, SIGKILL);
        }
        std::tie(stopped, error) = stop.get();
    }
    EXPECT_FALSE(hung) << "the stop of a macsimd that does not answer hung";
    // Gone before the test's own kill: ended by the stop (and, in the test's
    // process, reaped there too).
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    const int reapError = errno;
    if (reaped == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    for (const int fd : queued) {
        ::close(fd);
    }

    EXPECT_FALSE(stopped) << "a macsimd that had to be killed is a failed stop";
    EXPECT_NE(error.find("killed"), std::string::npos) << error;
    EXPECT_NE(error.find("shutdown"), std::string::npos) << error;
    if (wedge.byCommand) {
        ASSERT_EQ(reaped, pid) << "macsimd was left running";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
        EXPECT_TRUE(reaped < 0 && reapError == ECHILD) << "macsimd was left running";
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/.macsim/macsimd.pid"))
        << "a later stop could take another process for the killed macsimd";
}

INSTANTIATE_TEST_SUITE_P(Wedges, WedgedSimStopTest,
                         ::testing::Values(Wedge{"Stopped", false, false},
                                           Wedge{"StoppedWithItsQueueFull", true, false},
                                           Wedge{"StoppedByTheCommand", false, true}),
                         [](const ::testing::TestParamInfo<Wedge> &info) {
                             return std::string(info.param.name);
                         });

// A daemon that outlives its SIGTERM (here one that ignores it) must not hold
// a teardown: it is killed at the limit and the test fails saying so.
TEST(DaemonStopTest, ADaemonThatOutlivesItsSigtermIsKilledAtTheLimit) {
    vanetest::TempDir root;
    std::filesystem::create_directories(root.file("tmp"));
    vanetest::DaemonProcess daemon(root.path());
    const std::string program = root.file("ignores-sigterm");
    ASSERT_TRUE(vanetest::writeFile(
        program, "#!/usr/bin/perl\n"
                 "use IO::Socket::UNIX;\n"
                 "$SIG{TERM} = 'IGNORE';\n"
                 "my $socket = IO::Socket::UNIX->new(Type => SOCK_STREAM(), Listen => 1,\n"
                 "    Local => '" +
                     daemon.socketPath() +
                     "') or die $!;\n"
                     "sleep 600;\n"));
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    ASSERT_TRUE(daemon.start(program));
    const pid_t pid = daemon.pid();

    int code = 0;
    EXPECT_NONFATAL_FAILURE(code = daemon.stop(1s), "did not end within 1000 ms of SIGTERM");
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_EQ(daemon.pid(), -1);
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the daemon was left running";
}

} // namespace
