#include "lib/ipc/ipc_listener.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/utils/utils.h"
#include "macsim/host_root.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// Log lines of this unit carry the source name "ipc".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "ipc"

namespace {

const char kComponent[] = "ipc";
// The socket address field of the Mac; longer paths are cut to fit it.
constexpr size_t kSunPathSize = 104;
constexpr int kBacklog = 8;
// Names tried when moving a folder away from the socket path, and binds tried
// when something is put back at the path meanwhile.
constexpr int kMoveAttempts = 16;
constexpr int kBindAttempts = 3;

bool isFolderError(int error) {
    // Unlinking a folder: EISDIR on Linux, EPERM on the Mac.
    return error == EISDIR || error == EPERM;
}

// Removes the tree at `name` of the folder `top` (a descriptor this takes
// over), however deep, as far as `owner` could remove it: the daemon only
// makes room for its socket, and a user's folder there must not become a way
// to have root remove what the user could not.
void removeTree(int top, const std::string &name, uid_t owner) {
    if (FSRemoveTreeAtAsUser(top, name, FS_ANY_DEPTH, owner) != 0) {
        if (owner == ::geteuid()) {
            VANE_LOG(WARNING, kComponent, "Gave up removing the folder moved away to '%s'",
                     name.c_str());
        } else {
            VANE_LOG(WARNING, kComponent,
                     "The folder moved away to '%s' stays: it holds what its owner (uid %ld) "
                     "may not remove",
                     name.c_str(), static_cast<long>(owner));
        }
    }
    ::close(top);
}

// A name in the socket's folder for what stood at the socket path.
std::string movedAwayName(const std::string &name) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%ld-%u-%08x", static_cast<long>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned>(random()));
    return "." + name + ".removed-" + text;
}

// Clears the socket path of whatever is there: a socket left by an earlier
// run, a file or a link (removed, not followed). A folder, however deep, is
// moved away within the socket's folder at once and removed in the
// background, so the socket can be bound without waiting for it; what its
// owner could not remove stays there.
void clearSocketPath(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return;
    int err = 0;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) {
        ::close(dirfd);
        return;
    }
    err = errno;
    // Whose folder it is, before it moves: nobody but root can put a folder
    // in the place of root's in the sticky "/tmp", and one put in the place
    // of a user's goes only as far as that user could remove it.
    struct stat found {};
    if (isFolderError(err) && ::fstatat(dirfd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        if (err == ENOENT) {
            ::close(dirfd);
            return;
        }
    } else if (isFolderError(err)) {
        for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
            const std::string away = movedAwayName(name);
            if (::renameat(dirfd, name.c_str(), dirfd, away.c_str()) == 0) {
                VANE_LOG(WARNING, kComponent,
                         "A folder stood at '%s'; moved away to '%s' and removed in the "
                         "background",
                         path.c_str(), away.c_str());
                try {
                    std::thread(removeTree, dirfd, away, found.st_uid).detach();
                } catch (const std::system_error &) {
                    removeTree(dirfd, away, found.st_uid);
                }
                return;
            }
            err = errno;
            // Gone meanwhile, or no longer a folder: the bind tells.
            if (err == ENOENT) {
                ::close(dirfd);
                return;
            }
        }
    }
    VANE_LOG(WARNING, kComponent, "Cannot remove what is at '%s': %s (%d)", path.c_str(),
             std::strerror(err), err);
    ::close(dirfd);
}

} // namespace

IPCListener::IPCListener() {
    m_timeout.tv_sec = 3;
    m_timeout.tv_usec = 0;
}

IPCListener::~IPCListener() {
    close();
}

void IPCListener::setTimeout(timeval timeout) {
    m_timeout = timeout;
}

int IPCListener::prepare(const std::string &path) {
    if (m_fd >= 0)
        return -1;
    const std::string hostPath = macsim::hostPath(path);
    int fd = OpenDomainSocket(hostPath);
    if (fd < 0)
        return -1;
    m_fd = fd;
    m_path = hostPath;
    return 0;
}

bool IPCListener::isReady() {
    if (m_fd < 0)
        return false;
    // poll rather than select: the descriptor may lie beyond what an fd_set holds.
    long long ms =
        static_cast<long long>(m_timeout.tv_sec) * 1000 + (m_timeout.tv_usec + 999) / 1000;
    if (ms < 0)
        ms = 0;
    pollfd p{};
    p.fd = m_fd;
    p.events = POLLIN;
    int ret = ::poll(&p, 1, ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
    return ret > 0 && (p.revents & POLLIN) != 0;
}

int IPCListener::accept() {
    if (m_fd < 0)
        return -1;
#ifdef __linux__
    // The daemon runs shell commands; a client's connection must not leak
    // into them and keep the client waiting.
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    return ::accept(m_fd, nullptr, nullptr);
#endif
}

void IPCListener::close() {
    if (m_fd < 0)
        return;
    if (!m_path.empty()) {
        CloseDomainSocket(m_fd);
    } else {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
    }
    m_fd = -1;
    m_path.clear();
}

int IPCListener::OpenDomainSocket(const std::string &requested) {
    if (requested.empty())
        return -1;
    std::string path = macsim::hostPath(requested);
    // A cut path would create (and later remove) a socket of another name.
    if (path.size() > kSunPathSize - 1) {
        VANE_LOG(ERROR, kComponent,
                 "path size exceeds addr.sun_path size %zu limit "
                 "character: %s.",
                 kSunPathSize, path.c_str());
        return -1;
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "socket: %s (%d)", std::strerror(err), err);
        return -1;
    }

    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        VANE_LOG(WARNING, kComponent, "setsockopt failed. (%s)", std::strerror(errno));

    if (SetFdCloexecFlag(fd, true) != 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "%s: %s (%d)", "SetFdCloexecFlag", std::strerror(err), err);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return -1;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // bind refuses anything put back at the path after it was cleared: it is
    // cleared again a few times before the start gives up.
    int bound = -1;
    for (int attempt = 0; attempt < kBindAttempts && bound != 0; ++attempt) {
        clearSocketPath(path);
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        if (bound != 0 && errno != EADDRINUSE)
            break;
    }
    if (bound != 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "bind: %s (%d)", std::strerror(err), err);
        CloseDomainSocket(fd);
        return -1;
    }
    if (::listen(fd, kBacklog) != 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "listen: %s (%d)", std::strerror(err), err);
        CloseDomainSocket(fd);
        return -1;
    }
    VANE_LOG(DEBUG, kComponent, "listening on domain socket '%s'", path.c_str());
    return fd;
}

int IPCListener::CloseDomainSocket(int fd) {
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    socklen_t length = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "getsockname: %s (%d).", std::strerror(err), err);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return 0;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // An unbound socket (a failed bind) has no path: nothing of ours to remove.
    const size_t offset = offsetof(sockaddr_un, sun_path);
    if (addr.sun_family == AF_UNIX && length > offset && addr.sun_path[0] != '\0') {
        std::string bound(addr.sun_path, strnlen(addr.sun_path, length - offset));
        ::unlink(bound.c_str());
    }
    return 0;
}

int IPCListener::GetPeerCredentials(int fd, uid_t &uid, pid_t &pid) {
#ifdef SO_PEERCRED
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "peer credentials: %s (%d)", std::strerror(err), err);
        return -1;
    }
    uid = cred.uid;
    pid = cred.pid;
    return 0;
#else
    gid_t gid;
    if (::getpeereid(fd, &uid, &gid) != 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "peer credentials: %s (%d)", std::strerror(err), err);
        return -1;
    }
    pid = -1;
#ifdef LOCAL_PEERPID
    socklen_t length = sizeof(pid);
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0)
        pid = -1;
#endif
    return 0;
#endif
}
