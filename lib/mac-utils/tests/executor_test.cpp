/*
 * Runs Executor against real shell processes and checks how it collects standard output and
 * standard error, retries failed commands, reports killed or missing commands, stops a whole
 * process group on time-out or abort, runs fake tools placed under HALCYRA_ROOT, passes filled
 * values as single arguments, and masks secrets in its log. Helpers at the top capture a named log
 * in a temporary file, poll /proc until a process has ended, and push a fake clock forward from a
 * thread, so time-outs and retry pauses happen without real waiting. Tests that count pauses
 * create a ScopedFakeClock before the Executor and read sleepCount and slept from it afterwards.
 */
#include "lib/mac-utils/executor.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/shell_quote.h"
#include "macsim/clock.h"
#include "testing/support/fake_tools.h"
#include "testing/support/page_faults.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Sends one named log to a file at the given component level for the test.
class CapturedLog {
public:
    // The log goes to a file in a private temporary directory, so each test reads only what it
    // wrote itself.
    CapturedLog(const std::string &name, const std::string &component) : m_name(name) {
        EXPECT_EQ(Logger::Initialize(Logger::TYPE_FILE, m_dir.file("log.txt"), "", "", 70, 1, name),
                  0);
        Logger::SetCompLevel(name, component, 7);
    }
    // Destroying the named log lets a later test initialize the same name again.
    ~CapturedLog() { Logger::Destroy(m_name); }
    std::string text() const { return vanetest::readFile(m_dir.file("log.txt")); }

private:
    vanetest::TempDir m_dir;
    std::string m_name;
};

bool pathExists(const std::string &path) {
    struct stat st;
    // stat returns 0 only when the path exists and can be reached.
    return ::stat(path.c_str(), &st) == 0;
}

// Whether a process is gone (or only a zombie waiting for its reaper).
bool processGone(long pid) {
    // If the process is gone there is no stat file, getline fails, and the process counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    // The state letter sits two characters after the last ')', following a space. rfind is used
    // because the command name inside the parentheses may itself contain ')'. For example, in "42
    // (sleep) Z 1" the 'Z' is at close + 2.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (bounded) for a condition that another process brings about.
template <typename Fn> bool eventually(Fn &&fn) {
    // Tries 1000 times, 10 ms apart, which is about ten seconds, then checks once more.
    for (int i = 0; i < 1000; ++i) {
        if (fn()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return fn();
}

// Moves the fake clock on while a command runs, so time-outs fire at once.
// Time starts moving only once `ready` holds, so a slow start (sanitizers, a
// loaded machine) cannot make the time-out fire before the command is going.
class ClockPusher {
public:
    explicit ClockPusher(
        macsim::FakeClock &clock, std::function<bool()> ready = [] { return true; })
        : m_thread([this, &clock, ready] {
              // Waits until ready is true, or until the pusher is destroyed before that happens.
              while (!m_stop && !ready()) {
                  std::this_thread::sleep_for(5ms);
              }
              while (!m_stop) {
                  // Each step adds a whole second of fake time, so a time-out of a few seconds
                  // expires within a few iterations.
                  clock.advance(1s);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~ClockPusher() {
        // The stop flag must be set before join, or the thread's loop would never end.
        m_stop = true;
        m_thread.join();
    }

private:
    // Declared before m_thread so the flag is initialized before the thread starts and reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(Executor, RunsACommandAndCollectsBothOutputs) {
    CapturedLog log("DEFAULT", "default_component");
    Executor executor;
    ExecuteResult r = executor.executeCmd("echo hi", 1, 0, true, true);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "hi\n");
    EXPECT_EQ(r.errorOutput, "");
    // The logged command line carries a redirect that the caller never wrote.
    EXPECT_NE(log.text().find(".-run command 'echo hi 1>&1'"), std::string::npos);
    // The first log shows the output without its trailing line feed, while the second keeps it;
    // the two calls differ only in the last flag.
    EXPECT_NE(log.text().find("output 'hi', error_output ''"), std::string::npos);

    r = executor.executeCmd("printf 'a\\tb\\n'; echo err >&2", 1, 0, true, false);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "a\tb\n");
    EXPECT_EQ(r.errorOutput, "err\n");
    EXPECT_NE(log.text().find("output 'a\tb\n', error_output 'err\n'"), std::string::npos);

    // Larger than one read, on both pipes at once.
    r = executor.executeCmd("head -c 200000 /dev/zero | tr '\\0' o; head -c 70000 /dev/zero | "
                            "tr '\\0' e >&2",
                            1, 0, false, false);
    // 70000 bytes on stderr is more than the default Linux pipe buffer holds. If the executor read
    // stdout to its end before reading stderr, the child would block on the full stderr pipe and
    // the call would never return, so both pipes have to be drained together.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, std::string(200000, 'o'));
    EXPECT_EQ(r.errorOutput, std::string(70000, 'e'));
}

TEST(Executor, WriteModeFeedsTheCommandsInput) {
    vanetest::TempDir dir;
    int pid = -1;
    // In "w" mode only a writable stream comes back, and the second member stays null.
    const auto streams = Executor::popen2("cat > '" + dir.file("in") + "'", "w", pid);
    ASSERT_NE(streams.first, nullptr);
    EXPECT_EQ(streams.second, nullptr);
    std::fputs("fed\n", streams.first);
    // Closing the stream gives cat end of input, so it can exit; getProcessResult then waits for
    // the process and returns its exit code.
    std::fclose(streams.first);
    EXPECT_EQ(Executor::getProcessResult(pid), 0);
    EXPECT_EQ(vanetest::readFile(dir.file("in")), "fed\n");
}

TEST(Executor, RetriesAFailingCommandHalfASecondApart) {
    vanetest::TempDir dir;
    CapturedLog log("DEFAULT", "default_component");
    macsim::ScopedFakeClock clock;
    Executor executor;
    const std::string runs = dir.file("runs");
    const ExecuteResult r =
        executor.executeCmd("echo run >> '" + runs + "'; printf x >&2; exit 3", 3, 0, true, true);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.errorOutput, "x");
    EXPECT_EQ(vanetest::readFile(runs), "run\nrun\nrun\n");
    // Two pauses between three tries totalling 1000 ms means each pause is 500 ms. The fake clock
    // records the pauses instead of sleeping.
    EXPECT_EQ(clock->sleepCount(), 2);
    EXPECT_EQ(clock->slept(), 1000ms);
    for (int i = 0; i < 3; ++i) {
        // Tries are numbered from 0 in the log.
        EXPECT_NE(log.text().find("failed return 3 in '" + std::to_string(i) +
                                  "' try, output '', error_output 'x'"),
                  std::string::npos)
            << i;
    }

    // No tries: nothing runs.
    EXPECT_EQ(executor.executeCmd("echo run >> '" + runs + "'", 0, 0, false, false).exitCode, -1);
    // With zero tries the call returns -1 and the file is not appended to.
    EXPECT_EQ(vanetest::readFile(runs), "run\nrun\nrun\n");
}

TEST(Executor, CommandsThatDoNotRunToTheirEndAreFailures) {
    struct Case {
        const char *cmd;
        int exitCode;
    };
    const Case cases[] = {
        {"kill -9 $$", 128 + 9},
        {"kill -TERM $$", 128 + 15},
        {"/nonexistent/tool --flag", 127},
    };
    for (const Case &c : cases) {
        macsim::ScopedFakeClock clock;
        Executor executor;
        const ExecuteResult r = executor.executeCmd(c.cmd, 2, 0, false, false);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.cmd;
        // Two tries with one pause between them shows that these failures are retried like any
        // other nonzero exit.
        EXPECT_EQ(clock->sleepCount(), 1) << c.cmd << " was not tried again";
    }

    // With no descriptor left for the pipes nothing starts, and the call says so.
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own and reports false
    // errors without them; the plain build runs this part.
    GTEST_SKIP() << "descriptor exhaustion is not checked under the sanitizers";
#endif
    // The descriptor limit is lowered in a forked child so that the test process keeps its own
    // descriptors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // dup returns the lowest free descriptor. Setting the limit to that number means every
        // descriptor below it is already in use, so once it is closed no new pipe can be opened.
        const int lowestFree = ::dup(0);
        struct rlimit limit = {static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        ::close(lowestFree);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        Executor executor;
        const ExecuteResult r = executor.executeCmd("true", 1, 0, false, false);
        ::_exit(r.exitCode == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child exits with 0 only if executeCmd returned -1 when it could not start the command.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start failure not reported";
}

TEST(Executor, TimeOutStopsTheWholeProcessGroup) {
    vanetest::TempDir dir;
    CapturedLog log("DEFAULT", "default_component");
    macsim::ScopedFakeClock clock;
    Executor executor;
    const std::string pidFile = dir.file("pid");
    ExecuteResult r;
    {
        const std::string started = dir.file("started");
        // Fake time starts moving only after the shell has touched the started file, so the
        // background sleep's pid has already been written when the time-out fires.
        ClockPusher pusher(*clock, [&] { return pathExists(started); });
        // The shell starts a second program of the group and waits for it.
        r = executor.executeCmd("sleep 300 & echo $! > '" + pidFile + "'; echo started; touch '" +
                                    started + "'; wait",
                                1, 2, true, true);
    }
    // A time-out returns -1 but keeps the output read so far.
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.output, "started\n");
    const long sleeper = std::stol(vanetest::readFile(pidFile));
    // The background sleep belongs to the shell's process group; if it ends, the time-out stopped
    // the whole group and not just the shell.
    EXPECT_TRUE(eventually([&] { return processGone(sleeper); }));
    EXPECT_NE(log.text().find("timeout 1, output 'started\n'"), std::string::npos);
    // A stopped command is not tried again.
    EXPECT_EQ(clock->sleepCount(), 0);
}

TEST(Executor, AbortStopsARunningCommandAndEveryLaterOne) {
    vanetest::TempDir dir;
    CapturedLog log("DEFAULT", "default_component");
    Executor executor;
    const std::string started = dir.file("started");
    const std::string pidFile = dir.file("pid");
    // Abort is set from another thread only after the command has started, so the test checks that
    // a running command is stopped, not just that a new one is refused.
    std::thread aborter([&] {
        EXPECT_TRUE(eventually([&] { return pathExists(started); }));
        executor.setAbort(true);
    });
    const ExecuteResult r = executor.executeCmd("sleep 300 & echo $! > '" + pidFile + "'; touch '" +
                                                    started + "'; wait",
                                                5, 0, false, false);
    aborter.join();
    // Abort returns -1 even though four of the five tries are left, and the flag stays set
    // afterwards.
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_TRUE(executor.isAbort());
    const long sleeper = std::stol(vanetest::readFile(pidFile));
    EXPECT_TRUE(eventually([&] { return processGone(sleeper); }));
    EXPECT_NE(log.text().find("timeout 0"), std::string::npos);

    // Still set: the next command does not start at all.
    const std::string marker = dir.file("marker");
    EXPECT_EQ(executor.executeCmd("touch '" + marker + "'", 1, 0, false, false).exitCode, -1);
    EXPECT_FALSE(pathExists(marker));
    EXPECT_NE(log.text().find("is abort, stop it"), std::string::npos);

    // init clears the abort flag, after which commands run again.
    executor.init();
    EXPECT_EQ(executor.executeCmd("touch '" + marker + "'", 1, 0, false, false).exitCode, 0);
    EXPECT_TRUE(pathExists(marker));
}

TEST(Executor, SandboxToolsRunInPlaceOfTheSystemOnes) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    macsim::ScopedFakeClock clock;
    vanetest::FakeTool diskutil(root.path(), "/usr/sbin/diskutil");
    // Answers given with on are used in order for matching arguments; each answer is standard
    // output, standard error and exit code. The first answer fails with exit 1, so the five-try
    // call retries once and gets the second answer.
    diskutil.on({"list", "-plist"}, {"", "busy\n", 1})
        .on({"list", "-plist"}, {"<plist/>\n", "", 0});
    diskutil.otherwise({"other\n", "", 0});
    vanetest::FakeTool grep(root.path(), "/usr/bin/grep");
    grep.otherwise({"filtered\n", "", 0});

    Executor executor;
    // By absolute path and by bare name alike; the first answer fails, so the
    // command is tried again and gets the second one.
    ExecuteResult r = executor.executeCmd("/usr/sbin/diskutil list -plist", 5, 0, false, false);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "<plist/>\n");
    // A bare name inside a pipeline also reaches the fake, which falls back to its otherwise
    // answer for these arguments; grep's fake output replaces the real filtering.
    r = executor.executeCmd("diskutil info disk0 | /usr/bin/grep x", 1, 0, false, false);
    EXPECT_EQ(r.output, "filtered\n");
    EXPECT_EQ(r.exitCode, 0);

    const std::vector<std::vector<std::string>> expected = {
        {"list", "-plist"}, {"list", "-plist"}, {"info", "disk0"}};
    EXPECT_EQ(diskutil.calls(), expected);
    EXPECT_EQ(grep.calls(), (std::vector<std::vector<std::string>>{{"x"}}));
    // One pause in total, from the single retry of the first call.
    EXPECT_EQ(clock->sleepCount(), 1);

    diskutil.clearCalls();
    EXPECT_TRUE(diskutil.calls().empty());
}

// The daemon runs many commands while backups start and end; starting one
// must not leave the daemon's own memory to be copied on its next write (as a
// fork does), which stalls every thread of it, the local socket's too.
TEST(Executor, StartingACommandLeavesTheCallersMemoryWritableInPlace) {
    // The test requires fewer than 8192 / 16 = 512 faults while these pages are written after the
    // command has started.
    const size_t pages = 8192;
    Executor executor;
    ExecuteResult r;
    const long copied = vanetest::faultsOfWritingPagesAfter(
        pages, [&] { r = executor.executeCmd("true", 1, 0, false, false); });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_GE(copied, 0);
    EXPECT_LT(copied, static_cast<long>(pages / 16))
        << "writing " << pages << " pages after a command started faulted " << copied
        << " times";
}

TEST(Executor, FilledValuesArriveAsOneLiteralArgument) {
    vanetest::TempDir root;
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    vanetest::FakeTool diskutil(root.path(), "/usr/sbin/diskutil");
    diskutil.otherwise({"", "", 0});
    vanetest::FakeTool lsof(root.path(), "/usr/sbin/lsof");
    lsof.otherwise({"", "", 0});
    vanetest::FakeTool sudo(root.path(), "/usr/bin/sudo");
    sudo.otherwise({"", "", 0});

    // The file this path names exists only if some filled value ran as shell code; the test checks
    // at the end that it was never created.
    const std::string pwned = root.file("pwned");
    // Each value contains quotes, spaces, command substitution, separators, a line feed, a glob,
    // or is empty, a lone dash, or holds a backslash; each must reach the tool as exactly one
    // argument, byte for byte.
    const std::string names[] = {
        "it's",
        "My Volume",
        "$(touch " + pwned + ")",
        "`touch " + pwned + "`",
        "a;touch " + pwned,
        "x\n touch " + pwned,
        "\"; touch " + pwned + " #",
        "*",
        "",
        "-",
        "a\\b",
    };
    const CommandTemplate &t = CommandTemplate::getInstance();
    Executor executor;
    for (const std::string &name : names) {
        // Calls are cleared for every value, so the expected lists below describe only this
        // value's commands.
        diskutil.clearCalls();
        lsof.clearCalls();
        ASSERT_EQ(executor.executeCmd(t.getFilledCommand("mount-disk", name), 1, 0, false, false)
                      .exitCode,
                  0);
        ASSERT_EQ(
            executor.executeCmd(t.getFilledCommand("unmount", name), 1, 0, false, false).exitCode,
            0);
        ASSERT_EQ(executor
                      .executeCmd(t.getFilledCommand("mount-disk-with-mountpoint", name, name), 1,
                                  0, false, false)
                      .exitCode,
                  0);
        ASSERT_EQ(executor
                      .executeCmd(t.getFilledCommand("partition-disk",
                                                     CommandTemplate::Words{{"disk5", "GPT"}},
                                                     CommandTemplate::Words{{"APFS", name, "1B"}}),
                                  1, 0, false, false)
                      .exitCode,
                  0);
        ASSERT_EQ(executor.executeCmd(t.getFilledCommand("lsof-volume", name), 1, 0, false, false)
                      .exitCode,
                  0);
        const std::vector<std::vector<std::string>> expected = {
            {"mount", name},
            {"unmount", name},
            {"mount", "-mountPoint", name, name},
            {"partitionDisk", "disk5", "GPT", "APFS", name, "1B"}};
        EXPECT_EQ(diskutil.calls(), expected) << name;
        // lsof receives the value after "--" and prefixed with /dev/, still as one argument.
        EXPECT_EQ(lsof.calls(),
                  (std::vector<std::vector<std::string>>{{"+f", "--", "/dev/" + name}}))
            << name;
    }
    ASSERT_EQ(executor
                  .executeCmd(t.getFilledCommand("set-time-machine-flag", "john.doe", 1), 1, 0,
                              false, false)
                  .exitCode,
              0);
    // The templated command reaches sudo as one argument for bash -c, with the user name as its
    // own argument.
    EXPECT_EQ(sudo.calls(),
              (std::vector<std::vector<std::string>>{{"-H", "-u", "john.doe", "bash", "-c",
                                                      "defaults write com.apple.TimeMachine "
                                                      "DoNotOfferNewDisksForBackup -int 1"}}));
    EXPECT_FALSE(pathExists(pwned));
}

} // namespace

TEST(Executor, SecretsNeverReachTheLog) {
    CapturedLog log("DEFAULT", "default_component");
    Executor executor;
    // A plain one, and one that quoting for the shell spells differently.
    const std::string quoted = "it's a $(pw)";
    // A secret is masked in the log both as given and in the quoted form the shell sees.
    executor.setSecrets({"s3cr3t-pw", quoted});
    // Success logs the line and the output; failure logs them again per try.
    ExecuteResult ok = executor.executeCmd("echo 's3cr3t-pw'", 1, 0, true, true);
    EXPECT_EQ(ok.exitCode, 0);
    EXPECT_EQ(ok.output, "s3cr3t-pw\n");
    ExecuteResult failed =
        executor.executeCmd("echo 's3cr3t-pw'; echo s3cr3t-pw >&2; exit 3", 1, 0, true, false);
    EXPECT_EQ(failed.exitCode, 3);
    EXPECT_EQ(failed.errorOutput, "s3cr3t-pw\n");
    ExecuteResult filled = executor.executeCmd("echo " + shell::quote(quoted), 1, 0, true, true);
    EXPECT_EQ(filled.exitCode, 0);
    EXPECT_EQ(filled.output, quoted + "\n");

    const std::string text = log.text();
    // "it'\''s" is how single-quote shell quoting spells the apostrophe, so the check covers the
    // quoted form as well as the raw one.
    for (const char *part : {"s3cr3t", "it's", "it'\\''s", "(pw)"}) {
        EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
    }
    // A secret that fills a whole quoted word shows up in the log as asterisks inside the quotes.
    EXPECT_NE(text.find("echo '********'"), std::string::npos) << text;
}
