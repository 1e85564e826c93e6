#include "lib/ipc/ipc_listener.h"

#include "core/lib/log/logger.h"
#include "lib/utils/utils.h"
#include "macsim/host_root.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Log lines of this unit carry the source name "ipc".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "ipc"

namespace {

const char kComponent[] = "ipc";
// The socket address field of the Mac; longer paths are cut to fit it.
constexpr size_t kSunPathSize = 104;
constexpr int kBacklog = 8;
// Deeper folders than this at the socket path are left (and the bind fails).
constexpr int kMaxRemoveDepth = 32;

// Removes the entry `name` of the folder `dirfd`, a folder with all it holds.
// Links are removed themselves, never followed.
int removeEntry(int dirfd, const char *name, int depth) {
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return 0;
    if ((errno != EISDIR && errno != EPERM) || depth > kMaxRemoveDepth)
        return -1;
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return -1;
    }
    int result = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (removeEntry(fd, entry->d_name, depth + 1) != 0)
            result = -1;
    }
    ::closedir(dir);
    if (result == 0 && ::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
        result = -1;
    return result;
}

// Clears the socket path of whatever is there: a socket left by an earlier
// run, a file, a link (removed, not followed) or a folder someone put there.
void clearSocketPath(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return;
    if (removeEntry(dirfd, name.c_str(), 0) != 0) {
        int err = errno;
        VANE_LOG(WARNING, kComponent, "Cannot remove what is at '%s': %s (%d)", path.c_str(),
                 std::strerror(err), err);
    }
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

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        int err = errno;
        VANE_LOG(ERROR, kComponent, "socket: %s (%d)", std::strerror(err), err);
        return -1;
    }

    // bind below refuses anything put back in between.
    clearSocketPath(path);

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
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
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
