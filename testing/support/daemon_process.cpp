/*
 * Starts the daemon and its local client as child processes of a test and reaps them.
 * runLocalClient forks, points the child's standard output at a pipe, runs the client with the
 * request as its only argument and collects everything it prints before waiting for its exit code.
 * DaemonProcess keeps the daemon's pid in m_pid: start sets it, and stop, stopWithin, kill and the
 * destructor each reap the child and set m_pid back to -1, so a later call finds nothing to end.
 * The socket and log paths are both taken inside the sandbox root.
 */
#include "testing/support/daemon_process.h"

#include "testing/support/build_paths.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

namespace vanetest {

namespace fs = std::filesystem;

namespace {

const char kSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kLog[] = "/Library/Norvane/Halcyra/data/log/log.txt";

} // namespace

ClientRun runLocalClient(const std::string &json, uid_t uid) {
    const std::string client = buildDir() + "/testing/local-client/vane-local-client";
    ClientRun run;
    int out[2];
    if (::pipe(out) != 0) {
        run.output = "no pipe for the local client";
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        // The group goes first, because once the user id is no longer root, setgid is refused.
        // Exit 126 tells a failed change of user apart from 127, a failed exec.
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::execl(client.c_str(), client.c_str(), json.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    ssize_t n = 0;
    // Reads until end of file, which comes only once every copy of the write end is closed; the
    // parent closed its own copy above, so this loop cannot wait on itself. When fork failed, the
    // read ends at once and exitCode becomes -1.
    while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    run.exitCode = pid < 0 ? -1 : waitChild(pid);
    return run;
}

DaemonProcess::~DaemonProcess() {
    // Only a test that never reached its stop leaves the daemon running.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        waitChild(m_pid);
    }
}

::testing::AssertionResult DaemonProcess::start(const std::string &program,
                                                std::chrono::milliseconds patience) {
    const std::string socket = socketPath();
    std::error_code ignored;
    // Removes a socket file left by an earlier run, so the is_socket check below reports only on
    // this daemon's socket.
    fs::remove(socket, ignored);
    m_pid = ::fork();
    if (m_pid < 0) {
        return ::testing::AssertionFailure() << "cannot fork for " << program;
    }
    if (m_pid == 0) {
        ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    bool ended = false;
    waitUntil(
        [&] {
            // WNOHANG polls without blocking; a daemon that exits during start-up is reaped here,
            // so its pid is never signalled later.
            ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            return ended || socketListening(socket);
        },
        patience);
    if (ended) {
        m_pid = -1;
        return ::testing::AssertionFailure() << "the daemon ended at start-up: " << status;
    }
    // The patience ran out while the daemon still runs; m_pid stays set, so stop or the destructor
    // ends and reaps it.
    if (!socketListening(socket)) {
        return ::testing::AssertionFailure()
               << (fs::is_socket(socket) ? "the socket never listened" : "no socket appeared");
    }
    return ::testing::AssertionSuccess();
}

int DaemonProcess::stop(std::chrono::milliseconds limit) {
    if (m_pid <= 0) {
        return 0;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    bool ended = false;
    waitUntil(
        [&] {
            ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            return ended;
        },
        limit);
    if (!ended) {
        // A daemon held by something it waits for (a simulated Mac that no
        // longer answers, say) fails the test here instead of hanging it.
        ADD_FAILURE() << "the daemon " << m_pid << " did not end within " << limit.count()
                      << " ms of SIGTERM; it was killed";
        ::kill(m_pid, SIGKILL);
        const int code = waitChild(m_pid);
        m_pid = -1;
        return code;
    }
    m_pid = -1;
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool DaemonProcess::stopWithin(std::chrono::milliseconds patience, int &code) {
    code = 0;
    if (m_pid <= 0) {
        return true;
    }
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const bool ended =
        waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, patience);
    if (!ended) {
        // m_pid stays set: the daemon is still a child for stop, kill or the destructor to reap.
        return false;
    }
    // The same mapping as waitChild: a daemon ended by SIGTERM gives 128 + 15 = 143.
    code = WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                               : (WIFEXITED(status) ? WEXITSTATUS(status) : 255);
    m_pid = -1;
    return true;
}

void DaemonProcess::kill() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGKILL);
    waitChild(m_pid);
    m_pid = -1;
}

std::string DaemonProcess::socketPath() const {
    // kSocket is absolute, so it is appended to the root: a root of "/tmp/t" places the socket
    // under "/tmp/t".
    return m_root + kSocket;
}

std::string DaemonProcess::log() const {
    return readFile(m_root + kLog);
}

} // namespace vanetest
