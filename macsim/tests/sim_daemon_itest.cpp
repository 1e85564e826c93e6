// macsimd as a process: injected command faults, callers that go away,
// callers at the same time, callers of another user, restarts, and the
// sandbox command.
#include "macsim/tests/sim_support.h"
#include "testing/sandbox/mac_sim_test.h"

#include "macsim/apfs_snapshot.h"
#include "macsim/host_root.h"
#include "macsim/sim_link.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using simtest::eventually;
using simtest::plistOf;
using simtest::run;

namespace {

// This fixture adds helpers that read macsimd's count of active operations and its journal.
class MacSim : public vanetest::MacSimTest {
protected:
    // On failure, count stays -1 and a non-fatal failure is recorded, so an eventually() wait for
    // 0 or 1 cannot succeed by accident.
    int active() {
        int count = -1;
        std::string error;
        EXPECT_TRUE(macsim::activeOperations(count, error)) << error;
        return count;
    }
    // The outcome of the last journal entry about `what`.
    std::string outcomeOf(const std::string &what) {
        Json::Value journal;
        std::string error;
        EXPECT_TRUE(macsim::readJournal(journal, error)) << error;
        // outcome is overwritten on every match, so the last matching entry wins; an empty string
        // means no entry matched.
        std::string outcome;
        for (const Json::Value &entry : journal) {
            if (entry["what"].asString() == what) {
                outcome = entry["outcome"].asString();
            }
        }
        return outcome;
    }
};

} // namespace

TEST_F(MacSim, InjectedExitStatusAndErrorTextReachTheExecutor) {
    // The fault is keyed by the start of a command line: it catches the -plist call and delivers
    // status 1 and the stderr text, with empty stdout.
    simtest::inject(macsim::failCommand("diskutil apfs list", 1, "Error: -69808\n"));
    const ExecuteResult failed = run("diskutil apfs list -plist");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.errorOutput, "Error: -69808\n");
    EXPECT_EQ(failed.output, "");
    // Used up after one run; other commands were never touched.
    EXPECT_EQ(run("diskutil apfs list -plist").exitCode, 0);
    simtest::inject(macsim::failCommand("diskutil mount disk3s3", 1, "kDAReturnUnsupported\n"));
    // A fault on disk3s3 leaves disk3s2 alone, so the target text must match in full.
    EXPECT_EQ(run("diskutil mount disk3s2").exitCode, 0);
    EXPECT_EQ(run("diskutil mount disk3s3").errorOutput, "kDAReturnUnsupported\n");
    std::string error;
    // A hang injected and then cleared must not apply, or df with its limit of 5 would time out.
    simtest::inject(macsim::hangForever("df"));
    ASSERT_TRUE(macsim::clearFaults(error)) << error;
    EXPECT_EQ(run("df", 5).exitCode, 0);
}

TEST_F(MacSim, ClientKilledByTimeOutOrAbortEndsItsOperation) {
    simtest::inject(macsim::hangForever("diskutil apfs list"));
    const auto start = std::chrono::steady_clock::now();
    // A limit of 1 kills the client, which shows up as exit code -1; the 10 s bound shows that the
    // hang did not hold the caller.
    const ExecuteResult timedOut = run("diskutil apfs list -plist", 1);
    EXPECT_EQ(timedOut.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The journal and the count are polled until they show the abandoned operation and no active
    // ones.
    EXPECT_TRUE(eventually([&] { return outcomeOf("diskutil apfs list -plist") == "abandoned"; }));
    EXPECT_TRUE(eventually([&] { return active() == 0; }));

    Executor executor;
    // The abort is raised only after macsimd counts the command as active, so it hits an operation
    // that is in flight.
    std::thread aborter([&] {
        eventually([&] { return active() == 1; });
        executor.setAbort(true);
    });
    const ExecuteResult aborted = executor.executeCmd("diskutil apfs list", 1, 0, false, false);
    aborter.join();
    EXPECT_EQ(aborted.exitCode, -1);
    EXPECT_TRUE(eventually([&] { return outcomeOf("diskutil apfs list") == "abandoned"; }));
    EXPECT_TRUE(eventually([&] { return active() == 0; }));
}

TEST_F(MacSim, ServesTwoClientsAtOnce) {
    // A single 3000 ms delay step on apfs list keeps the first client busy while a second request
    // is served.
    macsim::Fault slow;
    slow.target = "diskutil apfs list";
    macsim::FaultStep step;
    step.delayMs = 3000;
    slow.steps.push_back(step);
    simtest::inject(slow);

    ExecuteResult first;
    std::atomic<bool> firstDone{false};
    std::thread client([&] {
        first = run("diskutil apfs list -plist");
        firstDone = true;
    });
    // Waiting for one active operation makes sure the slow call is in flight before the second
    // request begins.
    ASSERT_TRUE(eventually([&] { return active() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    const PropertyList info = plistOf("diskutil info -plist disk3s5");
    // An answer in under 2000 ms, below the 3000 ms delay, shows the second request was not queued
    // behind the first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_EQ(info["MountPoint"].asString(), "/System/Volumes/Data");
    EXPECT_FALSE(firstDone.load());
    client.join();
    EXPECT_EQ(first.exitCode, 0);
    PropertyList containers;
    ASSERT_EQ(containers.load(first.output), 0);
    // The delayed call still completes normally and lists two containers.
    EXPECT_EQ(containers["Containers"].getSize(), 2u);
}

TEST_F(MacSim, RefusesAClientOfAnotherUser) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // Open the folders and the socket so that only the credential check on
    // the connection stands between the other user and macsimd.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(macsim::simFolder().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(macsim::simSocketPath().c_str(), 0666), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because once setuid gives up root the process can no longer
        // change its group. The exit codes are 0 for refused by macsimd, 1 for answered, 2 for
        // another failure and 3 for a failed user switch.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        std::string error;
        const bool answered = macsim::ping(error);
        std::fprintf(stderr, "other user: %s\n", error.c_str());
        ::_exit(answered ? 1 : (error.find("refused by macsimd") != std::string::npos ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: failed otherwise, 3: no user switch";
    // macsimd journals the rejected connection under the peer's uid.
    EXPECT_EQ(outcomeOf("connection of uid 65534"), "refused");
    // Its own user is still served.
    std::string error;
    EXPECT_TRUE(macsim::ping(error)) << error;
}

// One run of a sandbox tool as another user of the Mac.
struct OtherUsersRun {
    // status stays -1 unless the child exited normally.
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a tool from the simulated Mac as uid and gid 65534 and collects stdout and stderr through
// two pipes. Exit 126 means the user switch failed, and 127 means execv failed.
OtherUsersRun runAsNobody(const std::string &macTool, const std::vector<std::string> &args) {
    OtherUsersRun result;
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) {
        ADD_FAILURE() << "pipe";
        return result;
    }
    // Mac paths are mapped under the host root, so the program run is the simulator's copy of the
    // tool.
    const std::string program = macsim::hostPath(macTool);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(126);
        }
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Reading stops at end of file, which arrives when the child's ends close, because the parent
    // closed its own write ends just above.
    const auto drain = [](int fd) {
        std::string text;
        char block[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, block, sizeof block)) > 0) {
            text.append(block, static_cast<size_t>(n));
        }
        ::close(fd);
        return text;
    };
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    int status = 0;
    // A child that did not exit normally leaves status at -1.
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    return result;
}

// macOS runs system_profiler and df for any local user; so does the
// simulated Mac, over the socket every user can reach. Everything else stays
// its own user's.
TEST_F(MacSim, AnswersTheToolsEveryUserMayRunToAnotherUser) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The Mac's "/" is open to every user; the simulator's own folder and
    // socket are left as macsimd made them.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    // Allowed tools must succeed and print the expected fragment, while the others must fail with
    // status 1 and the refusal text. An empty fragment always matches, since find of an empty
    // string returns 0.
    const struct {
        const char *tool;
        std::vector<std::string> args;
        int status;
        const char *out;
        const char *err;
    } cases[] = {
        {"/usr/sbin/system_profiler",
         {"SPSoftwareDataType"},
         0,
         "System Version: macOS 14.2.1",
         ""},
        {"/bin/df", {"-h", "/System/Volumes/Data"}, 0, "   /System/Volumes/Data\n", ""},
        {"/usr/sbin/diskutil", {"list"}, 1, "", "refused by macsimd"},
        {"/sbin/mount", {}, 1, "", "refused by macsimd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        const OtherUsersRun run = runAsNobody(c.tool, c.args);
        ASSERT_NE(run.status, 126) << "no user switch";
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    // The refused tools are journalled like a refused connection, and the owning user is still
    // answered.
    EXPECT_EQ(outcomeOf("connection of uid 65534"), "refused");
    std::string error;
    EXPECT_TRUE(macsim::ping(error)) << error;
}

TEST_F(MacSim, RestartOnTheSameStateSeesTheSameMac) {
    // A named snapshot and an unmounted volume change the state, so the restart can be checked for
    // keeping both.
    const int fd = ::open(macsim::hostPath("/System/Volumes/Data").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fs_snapshot_create(fd, "com.norvane.halcyra.kept", 0), 0);
    ::close(fd);
    ASSERT_EQ(run("diskutil unmount disk3s6").exitCode, 0);
    const Json::Value before = simtest::state();

    std::string error;
    ASSERT_TRUE(sandbox().stop(error)) << error;
    // While macsimd is stopped, commands fail instead of answering.
    EXPECT_NE(run("diskutil list -plist").exitCode, 0);
    ASSERT_TRUE(sandbox().start("", error)) << error;
    // A second start on a running sandbox is refused with an "already runs" error.
    EXPECT_FALSE(sandbox().start("", error));
    EXPECT_NE(error.find("already runs"), std::string::npos) << error;

    // The whole recorded state must match, and the tools must show the kept snapshot and the empty
    // mount point.
    EXPECT_EQ(simtest::state(), before);
    const PropertyList snapshots = plistOf("diskutil apfs listSnapshots -plist disk3s5");
    ASSERT_EQ(snapshots["Snapshots"].getSize(), 1u);
    EXPECT_EQ(snapshots["Snapshots"][0ul]["SnapshotName"].asString(), "com.norvane.halcyra.kept");
    EXPECT_EQ(plistOf("diskutil info -plist disk3s6")["MountPoint"].asString(), "");
}

// This test drives the macsim-sandbox command. Start with the intel fixture prints the root
// assignment, and the tools then answer for that layout. Stop ends the process named in the pid
// file and removes the socket.
TEST(MacSandboxCommand, StartsAndStopsASandboxOnAFixture) {
    const char *buildDir = std::getenv("VANE_BUILD_DIR");
    ASSERT_NE(buildDir, nullptr);
    const std::string command = std::string(buildDir) + "/testing/sandbox/macsim-sandbox";
    vanetest::TempDir dir;
    const std::string root = dir.file("mac");
    ExecuteResult started = run("'" + command + "' start '" + root + "' intel");
    ASSERT_EQ(started.exitCode, 0) << started.errorOutput;
    EXPECT_NE(started.output.find("HALCYRA_ROOT=" + root), std::string::npos);
    {
        vanetest::ScopedEnv env("HALCYRA_ROOT", root);
        // In this fixture the boot volume is disk1s5, and / resolves to disk1s5s1.
        EXPECT_EQ(run("bless --getBoot").output, "/dev/disk1s5\n");
        EXPECT_EQ(plistOf("diskutil info -plist /")["DeviceIdentifier"].asString(), "disk1s5s1");
    }
    const int pid = std::atoi(vanetest::readFile(root + "/.macsim/macsimd.pid").c_str());
    ASSERT_GT(pid, 0);
    const ExecuteResult stopped = run("'" + command + "' stop '" + root + "'");
    EXPECT_EQ(stopped.exitCode, 0) << stopped.errorOutput;
    // kill with signal 0 only tests whether the process exists, so it starts failing once macsimd
    // has exited.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(::access((root + "/.macsim/macsimd.sock").c_str(), F_OK), -1);
}
