// vaultaid against the daemon double: what the tool reports, and with which
// exit status, for each way the daemon can answer its one request.

#include "testing/daemon-double/daemon_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using vanetest::DaemonDouble;

// status stays -1 when no child ran; otherwise it is the exit code, or 128 plus the signal number
// when the child was killed.
struct VaultaidRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs vaultaid with `input` on its standard input; killed after 20 s.
VaultaidRun runVaultaid(const std::vector<std::string> &args, const std::string &input) {
    // The first word is the built tool's path, which execv also takes as the program to run.
    std::vector<std::string> argv{vanetest::buildDir() + "/tools/vaultaid/vaultaid"};
    argv.insert(argv.end(), args.begin(), args.end());
    int in[2];
    int out[2];
    int err[2];
    VaultaidRun run;
    // A pipe that cannot be made is a test failure, and the run comes back with status -1 and
    // empty output.
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
        ADD_FAILURE() << "no pipes";
        return run;
    }
    // The child wires the three pipes to its standard streams before it runs the tool.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // Every pipe end is closed in the child after dup2; if the child kept in[1] open, its own
        // standard input would never reach end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        std::vector<char *> words;
        for (const std::string &word : argv) {
            words.push_back(const_cast<char *>(word.c_str()));
        }
        // execv needs a null-terminated word array; exit status 127 marks a failed exec.
        words.push_back(nullptr);
        ::execv(words[0], words.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // All input is written before any output is read, and closing in[1] gives the tool end of
    // file, so its line read ends.
    if (!input.empty()) {
        (void)::write(in[1], input.data(), input.size());
    }
    ::close(in[1]);
    // The whole run, not each read, is limited to 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Both output pipes are polled together, so a full standard-error pipe cannot stall the child
    // while the test waits on standard output.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 200 ms poll timeout lets the loop recheck the deadline; a poll error or timeout just
        // loops again.
        if (::poll(fds, 2, 200) <= 0) {
            continue;
        }
        for (pollfd &fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) {
                continue;
            }
            char buffer[4096];
            // A read of 0 (end of file) or an error closes that stream; setting fd to -1 makes
            // poll ignore it and open counts down to 0.
            const ssize_t n = ::read(fd.fd, buffer, sizeof(buffer));
            if (n > 0) {
                (fd.fd == out[0] ? run.out : run.err).append(buffer, static_cast<size_t>(n));
            } else {
                ::close(fd.fd);
                fd.fd = -1;
                --open;
            }
        }
    }
    // Streams still open at the deadline mean the tool has not ended, so it is killed before the
    // wait below.
    if (open > 0) {
        ADD_FAILURE() << "vaultaid did not end in time";
        ::kill(pid, SIGKILL);
    }
    for (const pollfd &fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A tool killed by SIGKILL gives 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Each test gets a fresh temporary root, the root environment variable pointing at it, and a
// started daemon double.
class VaultaidTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(m_root.file("tmp"));
        ASSERT_EQ(m_daemon.start(), 0);
    }

    // Declaration order matters: the temporary directory exists before the environment variable
    // takes its path, and the daemon double is destroyed before both.
    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_rootEnv{"HALCYRA_ROOT", m_root.path()};
    DaemonDouble m_daemon;
};

// The reply shape whose error code vaultaid turns into a message; -2 gives "not an administrator".
PObject errorCodeReply(int code) {
    PObject reply;
    reply["error"]["error_code"] = code;
    return reply;
}

// Assigning map_type makes the reply an empty map, the case vaultaid counts as done: exit 0 and no
// output.
PObject emptyMapReply() {
    PObject reply;
    reply = PObject::map_type();
    return reply;
}

// Only a map is an answer. A null value or any other value that is no map
// means the daemon did not answer: never "done", always an error status
// and a line that says so.
TEST_F(VaultaidTest, OnlyAMapIsAnAnswerAndAnythingElseFailsWithAMessage) {
    // A map with a "refused" member, which vaultaid reports as a refusal with exit 1.
    PObject refused;
    refused["refused"] = "administrator_or_root_only";
    struct Case {
        const char *name;
        DaemonDouble::Reply reply;
        int status;
        const char *says; // on standard error; null: nothing at all
    };
    const Case cases[] = {
        {"an empty map", DaemonDouble::Reply::of(emptyMapReply()), 0, nullptr},
        {"a failure", DaemonDouble::Reply::of(errorCodeReply(-2)), 1, "not an administrator"},
        {"a refusal", DaemonDouble::Reply::of(refused), 1, "refused"},
        {"a null value", DaemonDouble::Reply::null(), 255, "did not answer"},
        {"a text instead of a map", DaemonDouble::Reply::of(PObject("done")), 255,
         "did not answer"},
        {"no reply at all", DaemonDouble::Reply::closeWithoutReply(), 255,
         "Failed to recv response from service"},
    };
    for (const Case &c : cases) {
        // Each reply is checked for both commands, since vaultaid reads the reply the same way for
        // either.
        for (const bool create : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (create ? ", create" : ", remove"));
            m_daemon.script(create ? "create_secure_token" : "remove_secure_token", c.reply);
            // The request count before the run lets the last check count only this run's request.
            const size_t before = m_daemon.requests().size();
            // The create run reads the password from the input pipe, not a terminal, so no prompt
            // appears; the remove run gets no input.
            const VaultaidRun run = create
                                        ? runVaultaid({"CreateHiddenUser", "ada"}, "Ada-pw-2231\n")
                                        : runVaultaid({"RemoveHiddenUser"}, "");
            EXPECT_EQ(run.status, c.status) << run.err;
            if (c.says == nullptr) {
                EXPECT_EQ(run.err, "");
            } else {
                EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
            }
            EXPECT_EQ(run.out, "");
            // The password must not appear on standard error in any case, including when sending
            // fails.
            EXPECT_EQ(run.err.find("Ada-pw"), std::string::npos);
            ASSERT_EQ(m_daemon.requests().size(), before + 1) << "one request per run";
        }
    }
}

} // namespace
