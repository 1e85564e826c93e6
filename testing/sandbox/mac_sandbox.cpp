/*
 * Builds a fake system root for a simulated Mac daemon and runs that daemon against it. start()
 * makes the root's system folders, links every tool path to one simulator client binary and copies
 * a kernel extension's Info.plist. It then forks the daemon with its output sent to a log and
 * pings it for up to 10 s. stop() asks the daemon to shut down, waits within bounded limits, and
 * kills it if it lingers. m_pid and m_child record whether this object forked the daemon, which
 * decides whether it can be reaped with waitpid.
 */
#include "testing/sandbox/mac_sandbox.h"

#include "macsim/sim_control.h"
#include "macsim/sim_link.h"
#include "testing/support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vanetest {

namespace {

// A set, non-empty environment value wins; an empty one falls back to the built-in path.
std::string binary(const char *envName, const char *builtIn) {
    const char *value = std::getenv(envName);
    return value != nullptr && *value != '\0' ? value : builtIn;
}

// An ended process whose parent has not reaped it yet still takes signals:
// its state in /proc tells it apart.
bool zombie(int pid) {
    // The stat line reads "pid (name) state ...", and the name can hold spaces or ')'. The last
    // ')' is used, and the state letter is two characters after it. Text without ')' gives false.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'Z';
}

// Our own child is reaped here, so it does not linger as a zombie; ECHILD means it is already
// reaped. kill with signal 0 failing with ESRCH means no such process. Any other failure counts as
// alive. Another process's zombie cannot be reaped, so its Z state counts as gone.
bool processGone(int pid, bool child) {
    if (child) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
    }
    return (::kill(pid, 0) != 0 && errno == ESRCH) || (!child && zombie(pid));
}

// Checks every 10 ms, plus once more after the deadline, so a zero or negative limit still gives
// one check.
bool waitGone(int pid, bool child, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (processGone(pid, child)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return processGone(pid, child);
}

} // namespace

MacSandbox::MacSandbox(std::string root) : m_root(std::move(root)) {
    // "/tmp/x//" becomes "/tmp/x", so appended paths get one slash; "/" is kept.
    while (m_root.size() > 1 && m_root.back() == '/') {
        m_root.pop_back();
    }
}

std::string MacSandbox::fixturePath(const std::string &nameOrPath) {
    // A name with a slash, or ending in ".json" after at least one other character, is used as
    // given. "mini" becomes the fixture folder's "mini.json", and ".json" alone becomes
    // ".json.json".
    if (nameOrPath.find('/') != std::string::npos ||
        (nameOrPath.size() > 5 && nameOrPath.substr(nameOrPath.size() - 5) == ".json")) {
        return nameOrPath;
    }
    return binary("MACSIM_FIXTURE_DIR", MACSIM_FIXTURE_DIR) + "/" + nameOrPath + ".json";
}

const std::vector<std::string> &MacSandbox::toolPaths() {
    // Built once on the first call.
    static const std::vector<std::string> paths = {
        "/usr/sbin/diskutil",
        "/sbin/mount",
        "/bin/df",
        "/usr/sbin/bless",
        "/usr/sbin/sysctl",
        "/usr/sbin/system_profiler",
        "/usr/bin/hdiutil",
        "/usr/sbin/installer",
        "/usr/sbin/pkgutil",
        "/usr/bin/fdesetup",
        "/usr/sbin/dseditgroup",
        "/usr/bin/bputil",
        "/usr/sbin/asr",
        "/usr/sbin/kextstat",
        "/sbin/kextload",
        "/Applications/Norvane Halcyra Agent.app/Contents/Norvane Halcyra Daemon.app/Contents/"
        "MacOS/hfsdump",
        "/usr/bin/security",
        "/usr/bin/mdutil",
        "/usr/bin/tmutil",
        "/usr/bin/zprint",
        "/usr/bin/log",
        "/Applications/Norvane Halcyra Agent.app/Contents/MacOS/nvqbackupservicectrl"};
    return paths;
}

bool MacSandbox::layOutSystemFolders(std::string &error) {
    // The folders every Mac has that the daemon expects to find: the
    // system's configuration (it adds its identifier's folder there) and the
    // crash reports' folder (it lists it). Those it makes itself when missing
    // (the shared temporary folder, the system log's) are left to it. Made
    // only where missing, so a test that shaped one keeps its own.
    for (const char *folder : {"/etc", "/Library/Logs/DiagnosticReports"}) {
        const std::string path = m_root + folder;
        std::error_code failure;
        if (std::filesystem::is_directory(path, failure)) {
            continue;
        }
        std::filesystem::create_directories(path, failure);
        if (!failure) {
            std::filesystem::permissions(path, std::filesystem::perms(0755), failure);
        }
        if (failure) {
            error = "cannot create " + path + ": " + failure.message();
            return false;
        }
    }
    return true;
}

bool MacSandbox::installTools(std::string &error) {
    const std::string client = binary("MACSIM_TOOL", MACSIM_TOOL_BINARY);
    for (const std::string &path : toolPaths()) {
        const std::filesystem::path target = m_root + path;
        // Each filesystem call that succeeds clears failure, so only the link's own outcome is
        // tested. remove() comes first because linking onto an existing file fails.
        std::error_code failure;
        std::filesystem::create_directories(target.parent_path(), failure);
        std::filesystem::remove(target, failure);
        std::filesystem::create_symlink(client, target, failure);
        if (failure) {
            error = "cannot install " + target.string() + ": " + failure.message();
            return false;
        }
    }
    // What the installer leaves: the kernel extension's bundle the build made.
    const std::string bundle = binary("VANE_KEXT_BUNDLE", VANE_KEXT_BUNDLE_DIR);
    const std::string target = m_root + "/Library/Norvane/Halcyra/HalcyraKextV2.kext";
    std::error_code failure;
    // Only the Info.plist is copied, and only when missing, so a test's own copy stays.
    if (!std::filesystem::exists(target + "/Contents/Info.plist", failure)) {
        std::filesystem::create_directories(target + "/Contents", failure);
        std::filesystem::copy_file(bundle + "/Contents/Info.plist", target + "/Contents/Info.plist",
                                   std::filesystem::copy_options::overwrite_existing, failure);
        if (failure) {
            error = "cannot install the kernel extension into " + target + ": " + failure.message();
            return false;
        }
    }
    return true;
}

int MacSandbox::readPidFile() const {
    std::ifstream in(m_root + "/.macsim/macsimd.pid");
    int pid = -1;
    in >> pid;
    // A missing file or a first token that is not an integer gives -1.
    return in ? pid : -1;
}

bool MacSandbox::start(const std::string &fixture, std::string &error) {
    ScopedEnv env("HALCYRA_ROOT", m_root);
    std::error_code failure;
    std::filesystem::create_directories(m_root, failure);
    // The two helpers write their own error. The message is built here only when making the root
    // itself failed.
    if (failure || !layOutSystemFolders(error) || !installTools(error)) {
        if (error.empty()) {
            error = "cannot create " + m_root + ": " + failure.message();
        }
        return false;
    }
    std::string running;
    // An answer before the fork means a daemon already serves this root; a second one is not
    // started.
    if (macsim::ping(running)) {
        error = "a macsimd already runs in " + m_root;
        return false;
    }
    ::mkdir((m_root + "/.macsim").c_str(), 0700);
    const std::string daemon = binary("MACSIM_DAEMON", MACSIM_DAEMON_BINARY);
    const std::string fixtureFile = fixture.empty() ? std::string() : fixturePath(fixture);
    const std::string log = m_root + "/.macsim/macsimd.log";
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::setsid();
        // The dup2 copies do not carry close-on-exec, so standard output and error survive the
        // exec while this descriptor closes.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        const int none = ::open("/dev/null", O_RDONLY);
        if (none >= 0) {
            ::dup2(none, STDIN_FILENO);
        }
        // On success execl does not return; _exit(127) below is reached only when it fails,
        // without running exit handlers copied from the parent.
        if (fixtureFile.empty()) {
            ::execl(daemon.c_str(), daemon.c_str(), "--root", m_root.c_str(), nullptr);
        } else {
            ::execl(daemon.c_str(), daemon.c_str(), "--root", m_root.c_str(), "--fixture",
                    fixtureFile.c_str(), nullptr);
        }
        ::_exit(127);
    }
    m_pid = pid;
    // Marks the daemon as our child, so stop() reaps it with waitpid.
    m_child = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string pingError;
    while (std::chrono::steady_clock::now() < end) {
        if (macsim::ping(pingError)) {
            return true;
        }
        // An early exit is caught and reaped here, and the log's contents go into the error.
        if (processGone(pid, true)) {
            m_pid = -1;
            error = "macsimd ended at start; see " + log + ": " + readFile(log);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The daemon is left running and m_pid kept, so stop() can still end it.
    error = "macsimd did not answer: " + pingError;
    return false;
}

bool MacSandbox::stop(std::string &error) {
    ScopedEnv env("HALCYRA_ROOT", m_root);
    // Without a forked pid, the pid file names a daemon started elsewhere. It is not our child, so
    // it is not reaped. No pid means nothing runs, and the stop succeeds.
    const int pid = m_pid > 0 ? m_pid : readPidFile();
    if (pid <= 0) {
        return true;
    }
    // Every wait here is bounded: a macsimd that stopped answering (stopped,
    // or its server stuck) must end in a failed stop, never in a hang.
    const auto answerBy = std::chrono::steady_clock::now() + kShutdownAnswerLimit;
    std::string unanswered;
    const bool answered = macsim::shutdownSim(unanswered, kShutdownAnswerLimit);
    // One that could not be asked (already ending, its socket gone) may still
    // end by itself within what is left of the answer's time.
    const auto patience = answered ? kExitLimit
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         answerBy - std::chrono::steady_clock::now());
    bool stopped = waitGone(pid, m_child, patience);
    if (!stopped) {
        ::kill(pid, SIGKILL);
        stopped = waitGone(pid, m_child, kKillLimit);
        error =
            "macsimd " + std::to_string(pid) +
            (answered ? " did not end within " + std::to_string(kExitLimit.count()) +
                            " ms of its shutdown"
                      : " did not stop on its shutdown request within " +
                            std::to_string(kShutdownAnswerLimit.count()) + " ms: " + unanswered);
        error += stopped ? "; it was killed" : "; it did not end even when killed";
        if (stopped) {
            // Nothing of it is left to stop: a later stop must not take a
            // new process under the same id for it.
            ::unlink((m_root + "/.macsim/macsimd.pid").c_str());
        }
    }
    m_pid = -1;
    m_child = false;
    // True only when the daemon ended without a kill. A killed daemon still fails with the error
    // set. The pid is forgotten either way.
    return stopped && error.empty();
}

} // namespace vanetest
