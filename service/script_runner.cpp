#include "service/script_runner.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/spawn_program.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "service/snapshot_cleanup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const char kComponent[] = "running_task_backup";

// Waits between two looks at the script: short at first, so that a quick
// script costs little, then at most a second.
constexpr std::chrono::milliseconds kFirstPause{10};
constexpr std::chrono::milliseconds kLongestPause{1000};
// How long one look waits for the script's end on the real clock.
constexpr int kLookMilliseconds = 5;

// Descriptors of the child: the script, then the pipe that reports a failed
// exec; everything above is closed.
constexpr int kChildScriptFd = 3;
constexpr int kChildErrorFd = 4;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Owned by the daemon's user, and nobody else may write to it.
bool trusted(const struct stat &info, const std::string &what, std::string &why) {
    if (info.st_uid != ::geteuid()) {
        why = what + " belongs to another user";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = what + " is writable by group or others";
        return false;
    }
    return true;
}

std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

int openTrustedScript(const std::string &script, std::string &why) {
    // Paths arrive as the daemon's own (under the root folder of a sandbox);
    // the walk starts at that root.
    const std::string root = macsim::hostRoot();
    const std::string host = macsim::hostPath(script);
    const std::string below =
        root == "/" || host.compare(0, root.size(), root) != 0 ? host : host.substr(root.size());
    std::vector<std::string> parts = components(below);
    if (script.empty() || script.front() != '/' || below.empty() || below.front() != '/' ||
        parts.empty() || std::find_if(parts.begin(), parts.end(), [](const std::string &part) {
                             return part == "." || part == "..";
                         }) != parts.end()) {
        why = "'" + script + "' is no absolute path";
        errno = EINVAL;
        return -1;
    }
    // From the Mac's root folder down, one component at a time, so that no
    // link on the way is followed and every folder is checked as opened.
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        why = "root folder cannot be opened: " + std::string(std::strerror(errno));
        return -1;
    }
    std::string walked;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        struct stat info;
        if (::fstat(folder.get(), &info) != 0 || !trusted(info, "folder '" + walked + "/'", why)) {
            errno = EPERM;
            return -1;
        }
        walked += "/" + parts[i];
        const int next = ::openat(folder.get(), parts[i].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            why = "folder '" + walked + "' cannot be opened: " + std::strerror(error);
            errno = error == ELOOP || error == ENOTDIR ? EPERM : error;
            return -1;
        }
        folder.reset(next);
    }
    struct stat info;
    if (::fstat(folder.get(), &info) != 0 || !trusted(info, "folder '" + walked + "'", why)) {
        errno = EPERM;
        return -1;
    }
    // O_NONBLOCK: opening a FIFO planted in its place must not hang.
    Fd file(::openat(folder.get(), parts.back().c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        const int error = errno;
        why = "'" + script + "' cannot be opened: " + std::strerror(error);
        errno = error == ELOOP ? EPERM : error;
        return -1;
    }
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "'" + script + "' is not a regular file";
        errno = EPERM;
        return -1;
    }
    if (!trusted(info, "'" + script + "'", why)) {
        errno = EPERM;
        return -1;
    }
    return file.release();
}

int executeBlockingScript(const std::string &script, const std::string &directory,
                          const std::string &output, const std::function<bool()> &abort,
                          int timeout, int &exitCode) {
    exitCode = -1;
    std::string why;
    Fd scriptFd(openTrustedScript(script, why));
    if (scriptFd.get() < 0) {
        VANE_LOG(ERROR, kComponent, "script not run: %s", why.c_str());
        return kScriptRefused;
    }
    Fd folder(::open(macsim::hostPath(directory).c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        VANE_LOG(ERROR, kComponent, "script folder '%s' cannot be opened: %s", directory.c_str(),
                 std::strerror(errno));
        return kScriptNotRun;
    }
    // A link planted at the output's name must not send root's writes
    // elsewhere; the file may hold what the script prints, so only the
    // daemon's user reads it.
    Fd out(::open(macsim::hostPath(output).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 || ::fchmod(out.get(), 0600) != 0) {
        VANE_LOG(ERROR, kComponent, "script output '%s' cannot be written: %s", output.c_str(),
                 std::strerror(errno));
        return kScriptNotRun;
    }
    Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int errorPipe[2];
    if (input.get() < 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        VANE_LOG(ERROR, kComponent, "script cannot be started: %s", std::strerror(errno));
        return kScriptNotRun;
    }
    Fd errorRead(errorPipe[0]);
    Fd errorWrite(errorPipe[1]);

    // Everything the child needs is made before fork: only system calls run
    // between fork and exec.
    std::vector<char> name(script.begin(), script.end());
    name.push_back('\0');
    char *argv[] = {name.data(), nullptr};
    const int descriptorLimit = spawning::descriptorLimit();
    const pid_t pid = ::fork();
    if (pid < 0) {
        VANE_LOG(ERROR, kComponent, "script cannot be started: %s", std::strerror(errno));
        return kScriptNotRun;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        // Moved above the target numbers first so that no dup2 overwrites a
        // descriptor still needed.
        const int s = ::fcntl(scriptFd.get(), F_DUPFD, 10);
        const int e = ::fcntl(errorWrite.get(), F_DUPFD, 10);
        const int o = ::fcntl(out.get(), F_DUPFD, 10);
        const int i = ::fcntl(input.get(), F_DUPFD, 10);
        if (s < 0 || e < 0 || o < 0 || i < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 ||
            ::dup2(o, 2) < 0 || ::dup2(s, kChildScriptFd) < 0 || ::dup2(e, kChildErrorFd) < 0 ||
            ::fcntl(kChildErrorFd, F_SETFD, FD_CLOEXEC) < 0 || ::fchdir(folder.get()) < 0) {
            _exit(127);
        }
        spawning::closeDescriptorsFrom(kChildErrorFd + 1, descriptorLimit);
        // The checked file itself is run; an interpreter reads it through
        // the descriptor, which therefore stays open across exec.
        ::fexecve(kChildScriptFd, argv, environ);
        const int error = errno;
        (void)!::write(kChildErrorFd, &error, sizeof error);
        _exit(127);
    }
    ::setpgid(pid, pid);
    errorWrite.reset();
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(errorRead.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);

    const auto deadline = macsim::steadyNow() + std::chrono::seconds(timeout);
    std::chrono::milliseconds pause = kFirstPause;
    int status = 0;
    int result = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR) {
            result = kScriptNotRun;
            break;
        }
        const bool aborting = abort && abort();
        const bool late = macsim::steadyNow() >= deadline;
        if (aborting || late) {
            // The whole group: whatever the script started goes too.
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            VANE_LOG(WARNING, kComponent, "script '%s' killed: %s", script.c_str(),
                     aborting ? "service abort" : "time-out");
            return aborting ? kScriptAborted : kScriptTimedOut;
        }
        ::poll(nullptr, 0, kLookMilliseconds);
        macsim::sleepFor(pause);
        pause = std::min(pause * 2, kLongestPause);
    }
    if (got == sizeof execError) {
        VANE_LOG(ERROR, kComponent, "script '%s' cannot be run: %s", script.c_str(),
                 std::strerror(execError));
        return kScriptNotRun;
    }
    if (result != 0)
        return result;
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        return 0;
    }
    exitCode = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return 0;
}
