#pragma once

// Runs a check in a child process whose limits the test narrows: a folder
// backed by a tiny file system (a tmpfs in a private mount namespace), a
// file-size limit, or a user who is not root. The child's exit code is the
// verdict; a signal (SIGBUS from a mapping the disk cannot back, say) shows as
// 128 + its number.
// Header-only so that other libraries' tests can use it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vanetest {

// Exit code of a child that could not set up its limits: the test skips.
constexpr int kChildSkip = 77;

inline int waitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Everything a pipe or file gives until its end.
inline std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

inline bool writeProcFile(const char *path, const std::string &text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// `body(dir)` runs in a child in which `dir` is a tmpfs of `bytes` bytes.
inline int runOnSmallDisk(const std::string &dir, size_t bytes,
                          const std::function<int(const std::string &)> &body) {
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid < 0 ? kChildSkip : waitChild(pid);
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        uid_t uid = ::getuid();
        gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !writeProcFile("/proc/self/setgroups", "deny") ||
            !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            ::_exit(kChildSkip);
        }
    }
    std::string options = "size=" + std::to_string(bytes);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        ::_exit(kChildSkip);
    }
    ::_exit(body(dir));
}

// `body()` runs in a child whose files may not grow past `bytes`.
inline int runWithFileSizeLimit(size_t bytes, const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid < 0 ? kChildSkip : waitChild(pid);
    }
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = bytes;
    limit.rlim_max = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ::_exit(kChildSkip);
    }
    ::_exit(body());
}

// Exit code of a child that could not become nobody.
constexpr int kChildNotNobody = 10;

// `body()` runs in a child that has given up root, since root may list and
// remove whatever it likes: run by root, the child becomes nobody (uid 65534)
// and `folder`, made inside `parent`, is its own; run by another user it
// stays that user. -1: `folder` could not be made.
inline int runAsNobodyIn(const std::string &parent, const std::string &folder,
                         const std::function<int()> &body) {
    const bool asRoot = ::geteuid() == 0;
    if (::mkdir(folder.c_str(), 0777) != 0 ||
        (asRoot &&
         (::chmod(parent.c_str(), 0755) != 0 || ::chown(folder.c_str(), 65534, 65534) != 0))) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid < 0 ? -1 : waitChild(pid);
    }
    if (asRoot && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        ::_exit(kChildNotNobody);
    }
    ::_exit(body());
}

} // namespace vanetest
