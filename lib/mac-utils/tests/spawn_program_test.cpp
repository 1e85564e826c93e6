#include "lib/mac-utils/spawn_program.h"
#include "testing/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Spawn = decltype(&spawning::spawnProgram);

// The spawn itself and the fork and exec that stand in for it where the C
// library's spawn cannot close the caller's descriptors: both start programs
// the same way.
struct Way {
    const char *name;
    Spawn spawn;
};
const Way kWays[] = {{"spawn", &spawning::spawnProgram},
                     {"fork and exec", &spawning::spawnProgramByFork}};

// Runs a shell line with its output and error output on two pipes, which the
// caller may first move onto the standard descriptors (as when a daemon runs
// with them closed); what each pipe got comes back.
struct SpawnRun {
    std::string out;
    std::string err;
    int exitCode = -1;
};

SpawnRun runLine(Spawn spawn, const char *line, bool sharedPipe, bool crossedOntoStandard) {
    SpawnRun run;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        return run;
    }
    int outEnd = outPipe[1];
    int errEnd = sharedPipe ? outPipe[1] : errPipe[1];
    int savedOut = -1;
    int savedErr = -1;
    if (crossedOntoStandard) {
        // Output's pipe end becomes descriptor 2, error output's becomes 1.
        savedOut = ::dup(STDOUT_FILENO);
        savedErr = ::dup(STDERR_FILENO);
        ::dup2(outPipe[1], STDERR_FILENO);
        ::dup2(errPipe[1], STDOUT_FILENO);
        outEnd = STDERR_FILENO;
        errEnd = STDOUT_FILENO;
    }
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(line), nullptr};
    spawning::Streams streams;
    streams.out = outEnd;
    streams.err = errEnd;
    const pid_t pid = spawn("/bin/sh", argv, nullptr, streams);
    if (crossedOntoStandard) {
        ::dup2(savedOut, STDOUT_FILENO);
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedOut);
        ::close(savedErr);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid > 0) {
        run.out = vanetest::readToEnd(outPipe[0]);
        run.err = vanetest::readToEnd(errPipe[0]);
        run.exitCode = vanetest::waitChild(pid);
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return run;
}

TEST(SpawnProgram, EachStreamReachesItsPlaceWhateverDescriptorItHas) {
    struct Case {
        const char *name;
        bool sharedPipe;
        bool crossedOntoStandard;
        const char *out;
        const char *err;
    };
    const Case cases[] = {
        {"own pipes", false, false, "to out\n", "to err\n"},
        {"one pipe for both", true, false, "to out\nto err\n", ""},
        {"pipes on the standard descriptors, crossed", false, true, "to out\n", "to err\n"},
    };
    for (const Way &way : kWays) {
        for (const Case &c : cases) {
            const SpawnRun run = runLine(way.spawn, "echo 'to out'; echo 'to err' >&2; exit 3",
                                         c.sharedPipe, c.crossedOntoStandard);
            EXPECT_EQ(run.exitCode, 3) << way.name << ", " << c.name;
            EXPECT_EQ(run.out, c.out) << way.name << ", " << c.name;
            EXPECT_EQ(run.err, c.err) << way.name << ", " << c.name;
        }
    }
}

TEST(SpawnProgram, AProgramOfItsOwnGroupStartsWithDefaultSignals) {
    // The daemon ignores SIGPIPE and its threads may block signals; a
    // command must not inherit either, or it could not be stopped or would
    // run on past a closed pipe.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);

    for (const Way &way : kWays) {
        for (const bool own : {false, true}) {
            int pipeEnds[2];
            ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
            // The program reports on itself: its group and its ignored and
            // blocked signals (hexadecimal masks).
            char *const argv[] = {const_cast<char *>("grep"), const_cast<char *>("-E"),
                                  const_cast<char *>("^(NSpgid|SigIgn|SigBlk):"),
                                  const_cast<char *>("/proc/self/status"), nullptr};
            spawning::Streams streams;
            streams.out = pipeEnds[1];
            streams.ownGroupAndDefaultSignals = own;
            const pid_t pid = way.spawn("/bin/grep", argv, nullptr, streams);
            ::close(pipeEnds[1]);
            ASSERT_GT(pid, 0);
            const std::string text = vanetest::readToEnd(pipeEnds[0]);
            ::close(pipeEnds[0]);
            EXPECT_EQ(vanetest::waitChild(pid), 0);

            std::map<std::string, std::string> fields;
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                const size_t colon = line.find(':');
                fields[line.substr(0, colon)] = line.substr(colon + 1);
            }
            ASSERT_EQ(fields.size(), 3u) << text;
            const long group = std::stol(fields["NSpgid"]);
            const unsigned long long ignored = std::stoull(fields["SigIgn"], nullptr, 16);
            const unsigned long long masked = std::stoull(fields["SigBlk"], nullptr, 16);
            const unsigned long long pipeBit = 1ull << (SIGPIPE - 1);
            const unsigned long long usr1Bit = 1ull << (SIGUSR1 - 1);
            EXPECT_EQ(group == pid, own) << way.name << ", own group: " << own;
            EXPECT_EQ((ignored & pipeBit) == 0, own) << way.name << ", own group: " << own;
            EXPECT_EQ((masked & usr1Bit) == 0, own) << way.name << ", own group: " << own;
        }
    }

    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SpawnProgram, AProgramThatCannotRunIsAnError) {
    char *const argv[] = {const_cast<char *>("missing"), nullptr};
    for (const Way &way : kWays) {
        errno = 0;
        EXPECT_EQ(way.spawn("/nonexistent/missing", argv, nullptr, {}), -1) << way.name;
        EXPECT_EQ(errno, ENOENT) << way.name;
    }
}

} // namespace
