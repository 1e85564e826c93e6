/*
 * Runs shell command lines through "/bin/sh -c", each spawned as the leader of its own process
 * group. executeCmd starts a run with popen2, then reads the command's two output pipes
 * alternately through the pipes helpers. Between waits it checks a time-out and an abort flag, and
 * it retries a non-zero exit. On a stop, terminateProccess signals the whole group; otherwise
 * getProcessResult waits for the exit status. The abort flag and the secret list share one mutex,
 * and masked replaces secrets in every logged copy of the line and its output.
 */
#include "lib/mac-utils/executor.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_pipes.h"
#include "lib/mac-utils/shell_quote.h"
#include "lib/mac-utils/spawn_program.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Log lines of this unit carry the source name "executor".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "executor"

extern char **environ;

namespace {

const char kComponent[] = "default_component";

// Folders of the standard tools; under HALCYRA_ROOT their sandbox copies are
// searched first, so a bare "diskutil" finds the sandbox's own tool.
const char *const kToolFolders[] = {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};

// The environment for a command: ours, with the sandbox's tool folders ahead
// in PATH when a root folder is set.
std::vector<std::string> commandEnvironment() {
    // The sandbox folders are used only when the root is not "/" and holds no ':'. A ':' would
    // split a PATH entry in two.
    std::vector<std::string> env;
    const std::string root = macsim::hostRoot();
    std::string sandboxPath;
    if (root != "/" && root.find(':') == std::string::npos) {
        for (const char *folder : kToolFolders) {
            sandboxPath += macsim::hostPath(folder) + ":";
        }
    }
    bool sawPath = false;
    // Only an entry starting exactly with "PATH=" is changed: PATH=/usr/bin becomes PATH= plus the
    // five sandbox folders, each ending in ':', followed by /usr/bin. Every other variable is
    // passed through unchanged.
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string item(*entry);
        if (!sandboxPath.empty() && item.compare(0, 5, "PATH=") == 0) {
            item = "PATH=" + sandboxPath + item.substr(5);
            sawPath = true;
        }
        env.push_back(std::move(item));
    }
    // With no PATH inherited, a default search list follows the sandbox folders, so standard tools
    // are still found.
    if (!sandboxPath.empty() && !sawPath) {
        env.push_back("PATH=" + sandboxPath + "/usr/bin:/bin:/usr/sbin:/sbin");
    }
    return env;
}

void closeBoth(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// Removes only line feeds and tabs; carriage returns and spaces stay.
std::string stripped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\t') {
            out += c;
        }
    }
    return out;
}

} // namespace

void Executor::init() {
    setAbort(false);
}

void Executor::setAbort(bool abort) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_abort = abort;
}

bool Executor::isAbort() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_abort;
}

std::pair<FILE *, FILE *> Executor::popen2(const std::string &cmd, const std::string &mode,
                                           int &pid) {
    // Any mode other than exactly "r" is taken as writing.
    const bool reading = mode == "r";
    const std::string line = shell::rootProgramPaths(cmd);
    // envp points into envText's strings, so envText must outlive the spawn call; both are locals
    // of this call.
    const std::vector<std::string> envText = commandEnvironment();
    std::vector<char *> envp;
    envp.reserve(envText.size() + 1);
    for (const std::string &item : envText) {
        envp.push_back(const_cast<char *>(item.c_str()));
    }
    envp.push_back(nullptr);
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(line.c_str()), nullptr};

    // Close-on-exec, so that commands started meanwhile by other threads do
    // not inherit our ends and hold our end of file back.
    int a[2];
    int b[2];
    // Pipe a carries standard output in read mode or standard input in write mode. Pipe b carries
    // standard error and is used only in read mode.
    if (pipe2(a, O_CLOEXEC) != 0) {
        return {nullptr, nullptr};
    }
    if (pipe2(b, O_CLOEXEC) != 0) {
        closeBoth(a);
        return {nullptr, nullptr};
    }
    // Spawned rather than forked: a fork copies the page tables of the whole
    // daemon and leaves every page of it to be copied on its next write, which
    // stalls every thread (the local socket's too) while backups run their
    // many commands.
    spawning::Streams streams;
    if (reading) {
        streams.out = a[1];
        streams.err = b[1];
    } else {
        streams.in = a[0];
    }
    streams.ownGroupAndDefaultSignals = true;
    const pid_t child = spawning::spawnProgram("/bin/sh", argv, envp.data(), streams);
    // On a failed spawn both pipes are closed and pid is left as it was.
    if (child < 0) {
        VANE_LOG(ERROR, kComponent, "failed to fork(%d)", errno);
        closeBoth(a);
        closeBoth(b);
        return {nullptr, nullptr};
    }
    pid = child;

    if (reading) {
        // The parent must close its copies of the write ends. Otherwise its own descriptors would
        // keep the pipes open, and the reads would never see end of file after the command exits.
        close(a[1]);
        close(b[1]);
        FILE *out = fdopen(a[0], "r");
        // err is opened only once out has succeeded, so at most one stream needs fclose on the way
        // out. A descriptor without a stream is closed with close.
        FILE *err = out != nullptr ? fdopen(b[0], "r") : nullptr;
        if (out == nullptr || err == nullptr) {
            if (out != nullptr) {
                fclose(out);
            } else {
                close(a[0]);
            }
            close(b[0]);
            terminateProccess(child);
            return {nullptr, nullptr};
        }
        return {out, err};
    }
    // In write mode the parent keeps only the write end of a; the read end of a and both ends of b
    // are closed here.
    close(a[0]);
    closeBoth(b);
    FILE *in = fdopen(a[1], "w");
    // On failure the null stream goes back to the caller and the command is stopped, although pid
    // has already been set.
    if (in == nullptr) {
        close(a[1]);
        terminateProccess(child);
    }
    return {in, nullptr};
}

void Executor::terminateProccess(int pid) {
    VANE_LOG(INFO, kComponent, "terminateProccess of proccess group %d", -pid);
    // The negative pid targets the whole process group. If this signal fails, the function returns
    // without sending SIGKILL or reaping.
    if (kill(-pid, SIGTERM) != 0) {
        VANE_LOG(ERROR, kComponent, "failed to kill SIGTERM [%d], err[%d]", -pid, errno);
        return;
    }
    int status = 0;
    bool reaped = false;
    // Five immediate, non-blocking checks for an exit. ECHILD means the child is already gone and
    // has been reaped, so it is counted as reaped.
    for (int poll = 0; poll < 5 && !reaped; ++poll) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        reaped = r == pid || (r < 0 && errno == ECHILD);
    }
    // Whatever is left of the group (programs the shell started, a program
    // that ignores SIGTERM) goes now, even when the shell itself has ended.
    kill(-pid, SIGKILL);
    // A child not reaped above is waited for with blocking waitpid after the SIGKILL, retrying
    // only when a signal interrupts the wait.
    if (!reaped) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

int Executor::getProcessResult(int pid) {
    int status = 0;
    pid_t r;
    // waitpid is retried when a signal interrupts it; any other failure (such as a pid already
    // reaped) returns -1.
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        VANE_LOG(ERROR, kComponent, "Exit status of the child was %d", -1);
        return -1;
    }
    // A command killed by a signal did not succeed; report it the way the
    // shell does.
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    if (code != 0) {
        VANE_LOG(ERROR, kComponent, "Exit status of the child was %d", code);
    }
    return code;
}

void Executor::setSecrets(std::vector<std::string> secrets) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The new list replaces the old one as a whole.
    m_secrets = std::move(secrets);
}

namespace {

void replaceAll(std::string &text, const std::string &what) {
    for (std::string::size_type at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 8)) {
        text.replace(at, what.size(), "********");
    }
}

// A secret as it stands inside single quotes of a command line (a filled
// template quotes it so): each ' became '\''.
std::string singleQuotedBody(const std::string &secret) {
    // For example, the secret a'b becomes a'\''b, its spelling inside a single-quoted slot of a
    // filled template.
    std::string body;
    for (char c : secret) {
        if (c == '\'') {
            body += "'\\''";
        } else {
            body += c;
        }
    }
    return body;
}

} // namespace

std::string Executor::masked(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string &secret : m_secrets) {
        // An empty secret is skipped, because find("") matches at every position.
        if (secret.empty()) {
            continue;
        }
        // The command line holds the quoted spelling, the output the bare one.
        const std::string quoted = singleQuotedBody(secret);
        // The quoted spelling is masked first. It differs from the bare secret only when the
        // secret holds a single quote.
        if (quoted != secret) {
            replaceAll(text, quoted);
        }
        replaceAll(text, secret);
    }
    return text;
}

ExecuteResult Executor::executeCmd(const std::string &cmd, int tries, int timeoutSeconds,
                                   bool logIt, bool stripLog) {
    // Every run, log line and mask uses the line with " 1>&1" appended.
    const std::string line = cmd + " 1>&1";
    // Only this copy of the line, and masked copies of the output, are logged.
    const std::string shownLine = masked(line);
    if (logIt) {
        VANE_LOG(INFO, kComponent, ".-run command '%s'", shownLine.c_str());
    }
    ExecuteResult result;
    // With tries of 0 or less the loop never runs, and the result keeps its default exitCode of -1
    // and empty output.
    for (int i = 0; i < tries; ++i) {
        // The result is reset on each try, so output reported after a retry comes from the last
        // run only.
        result = ExecuteResult();
        if (isAbort()) {
            VANE_LOG(INFO, kComponent, "cmd '%s' is abort, stop it", shownLine.c_str());
            break;
        }
        const auto start = macsim::steadyNow();
        int pid = -1;
        const std::pair<FILE *, FILE *> streams = popen2(line, "r", pid);
        // A command that cannot start ends the call at once, without further tries.
        if (streams.first == nullptr || streams.second == nullptr) {
            VANE_LOG(ERROR, kComponent, "failed to execute cmd");
            break;
        }
        const int outFd = fileno(streams.first);
        const int errFd = fileno(streams.second);
        bool stopped = false;
        if (!pipes::setNonBlocking(outFd) || !pipes::setNonBlocking(errFd)) {
            VANE_LOG(ERROR, kComponent, "Cannot set file fd to nonblocking");
            terminateProccess(pid);
            stopped = true;
        }
        bool outEnded = false;
        bool errEnded = false;
        while (!stopped && !(outEnded && errEnded)) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::seconds>(macsim::steadyNow() - start);
            // elapsed is truncated to whole seconds, and the test is strictly greater, so a
            // timeout of 5 stops a run once 6 whole seconds have passed. A timeoutSeconds of 0 or
            // below means no limit.
            const bool timedOut = timeoutSeconds >= 1 && elapsed.count() > timeoutSeconds;
            if (timedOut || isAbort()) {
                VANE_LOG(INFO, kComponent,
                         "terminate command '%s', timeout %d, output '%s', "
                         "error_output '%s'",
                         shownLine.c_str(), timedOut ? 1 : 0, masked(result.output).c_str(),
                         masked(result.errorOutput).c_str());
                terminateProccess(pid);
                stopped = true;
                break;
            }
            int readable[2];
            // A wait that returns 0 (time-out or signal) reads nothing and goes back round, so the
            // time-out and abort flag are checked about once a second.
            const int ready = pipes::waitReadable(outFd, outEnded, errFd, errEnded, readable);
            if (ready < 0) {
                VANE_LOG(ERROR, kComponent, "select error while execute command, errno '%d'",
                         errno);
                terminateProccess(pid);
                stopped = true;
                break;
            }
            // Each ready pipe gets one read per wait. Again is ignored, End marks that pipe ended
            // so later waits skip it, and Failed stops the command.
            for (int k = 0; k < ready && !stopped; ++k) {
                const bool isOut = readable[k] == outFd;
                const pipes::ReadState state =
                    pipes::readChunk(readable[k], isOut ? result.output : result.errorOutput);
                if (state == pipes::ReadState::End) {
                    (isOut ? outEnded : errEnded) = true;
                } else if (state == pipes::ReadState::Failed) {
                    VANE_LOG(ERROR, kComponent, "read with error number %d", errno);
                    terminateProccess(pid);
                    stopped = true;
                }
            }
        }
        // Closing the streams also closes the pipe descriptors, on every path, stopped or not.
        fclose(streams.first);
        fclose(streams.second);
        // A stopped run is not retried. The exit code is -1 and the output gathered so far is
        // kept.
        if (stopped) {
            result.exitCode = -1;
            break;
        }
        // Reached only after both pipes have reported end of file; the blocking wait then collects
        // the exit status.
        result.exitCode = getProcessResult(pid);
        if (result.exitCode == 0) {
            if (logIt) {
                const std::string shown =
                    masked(stripLog ? stripped(result.output) : result.output);
                VANE_LOG(INFO, kComponent, "output '%s', error_output '%s'", shown.c_str(),
                         masked(result.errorOutput).c_str());
            }
            break;
        }
        VANE_LOG(INFO, kComponent,
                 "'%s' failed return %d in '%d' try, output '%s', "
                 "error_output '%s'",
                 shownLine.c_str(), result.exitCode, i, masked(result.output).c_str(),
                 masked(result.errorOutput).c_str());
        // The pause comes only between tries, so the final failure returns without waiting.
        if (i + 1 < tries) {
            macsim::sleepFor(std::chrono::milliseconds(500));
        }
    }
    VANE_LOG(DEBUG, kComponent, "'%s' return %d ", shownLine.c_str(), result.exitCode);
    return result;
}
