/*
 * Socket wraps a stream socket descriptor as an IOBase. Reads and writes map onto recv and send,
 * where send never raises SIGPIPE. select waits with poll and turns error flags into errno. Static
 * helpers open and connect TCP over IPv4 or IPv6 and Unix sockets; a nonblocking connect is polled
 * in 800 ms steps until it connects, the timeout runs out or the abort flag is set. sys_sendfile
 * sends a file range and tells the end of the file apart from a full socket.
 */
#include "libvanecat/lib/io/socket.h"
#include "core/lib/abort/abort_flag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace cat {
namespace {

// Both constants are the same 800 ms poll step, one for poll and one for counting waited time;
// they must stay equal.
constexpr int kConnectPollMs = 800;
constexpr long long kConnectPollUs = 800000;

bool aborted(const int *abort) {
    return vanenvk::IsAbortFlagSet(abort);
}

// A fresh socket for one family; on failure it is closed, with connect's errno restored after
// close.
int connectNew(int family, const std::string &host, int port, int timeout, int *abort) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (Socket::connect(fd, host, port, timeout, abort) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

long Socket::read(void *buffer, unsigned long size) {
    return ::recv(m_fd, buffer, size, 0);
}

long Socket::write(const void *buffer, unsigned long size) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE.
    return ::send(m_fd, buffer, size, MSG_NOSIGNAL);
}

int Socket::sync() {
    return ::fsync(m_fd);
}

int Socket::close() {
    int result = ::close(m_fd);
    m_fd = -1;
    return result;
}

int Socket::select(Mode mode, int timeoutSeconds) {
    struct pollfd pfd;
    pfd.fd = m_fd;
    pfd.events = 0;
    pfd.revents = 0;
    if (mode & MODE_READ) {
        pfd.events |= POLLIN | POLLPRI;
    }
    if (mode & MODE_WRITE) {
        pfd.events |= POLLOUT;
    }
    // A result of 0 (time-out) or a poll failure is returned unchanged.
    int result = ::poll(&pfd, 1, timeoutSeconds * 1000);
    if (result <= 0) {
        return result;
    }
    // Error flags take precedence over any readiness reported in the same poll.
    if (pfd.revents & (POLLERR | POLLNVAL)) {
        // Callers retry on EINTR: errno must tell this failure apart.
        int pending = 0;
        socklen_t length = sizeof(pending);
        // POLLNVAL gives EBADF; otherwise the socket's pending error is used, or EIO when it has
        // none or cannot be read.
        if ((pfd.revents & POLLNVAL) ||
            ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending == 0) {
            pending = (pfd.revents & POLLNVAL) ? EBADF : EIO;
        }
        errno = pending;
        return -1;
    }
    if ((mode & MODE_READ) && (pfd.revents & (POLLIN | POLLPRI))) {
        return 1;
    }
    if ((mode & MODE_WRITE) && (pfd.revents & POLLOUT)) {
        return 1;
    }
    // With read requested, a hangup counts as ready.
    if ((mode & MODE_READ) && (pfd.revents & POLLHUP)) {
        return 1; // the peer closed: the next read returns 0
    }
    // Reached when poll returned only events the caller did not ask for, such as a hangup with
    // write-only mode.
    errno = EIO;
    return -1;
}

int Socket::shutdown() {
    return ::shutdown(m_fd, SHUT_RDWR);
}

int Socket::setLinger(int seconds) {
    struct linger value;
    value.l_onoff = 1;
    value.l_linger = seconds;
    return ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0 ? 0 : -1;
}

int Socket::error() const {
    return errno;
}

int Socket::_close(int fd) {
    return ::close(fd);
}

int Socket::_setBlocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return -1;
    }
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

int Socket::connectIPv4(const std::string &host, int port, int timeout, int *abort) {
    return connectNew(AF_INET, host, port, timeout, abort);
}

int Socket::connectIPv6(const std::string &host, int port, int timeout, int *abort) {
    return connectNew(AF_INET6, host, port, timeout, abort);
}

int Socket::connect(int fd, const std::string &host, int port, int timeout, int *abort) {
    // A timeout of 0 means a blocking connect; any other value makes the connect nonblocking, to
    // be finished by waitConnect.
    if (_setBlocking(fd, timeout == 0) != 0) {
        return -1;
    }
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    std::snprintf(service, sizeof(service), "%d", port);
    struct addrinfo *list = nullptr;
    // A lookup failure returns getaddrinfo's own nonzero code as is, not -1.
    int rc = ::getaddrinfo(host.c_str(), service, &hints, &list);
    if (rc != 0) {
        return rc;
    }
    int result = -1;
    // Addresses are tried in the order the lookup returned them; the abort flag is checked before
    // each one.
    for (struct addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
        if (aborted(abort)) {
            result = -1;
            break;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            result = 0;
            break;
        }
        if (errno == EINPROGRESS && waitConnect(fd, timeout, abort) == 0) {
            result = 0;
            break;
        }
        result = -1;
    }
    ::freeaddrinfo(list);
    return result;
}

int Socket::waitConnect(int fd, int timeout, int *abort) {
    // With no timeout there is nothing to wait with.
    if (timeout == 0) {
        return -1;
    }
    // Only empty polls count toward the limit. With timeout 2 the limit is 2,000,000 µs; three
    // empty polls reach 2,400,000, so ETIMEDOUT comes after about 2.4 s.
    const long long limit = static_cast<long long>(timeout) * 1000000LL;
    long long waited = 0;
    while (!aborted(abort)) {
        struct pollfd pfd;
        pfd.fd = fd;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        int rc = ::poll(&pfd, 1, kConnectPollMs);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (rc == 0) {
            waited += kConnectPollUs;
            if (waited >= limit) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        // The connect is only finished when writability comes without any error flag.
        if ((pfd.revents & (POLLOUT | POLLERR | POLLNVAL)) != POLLOUT) {
            return -1;
        }
        int pending = 0;
        socklen_t length = sizeof(pending);
        // SO_ERROR holds the connect's outcome; a nonzero value becomes errno.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
            if (pending != 0) {
                errno = pending;
            }
            return -1;
        }
        return 0;
    }
    return -1;
}

int Socket::connectDomainSocket(const std::string &path, int timeout, int *abort) {
    // A path cut to fit the address would reach another socket: refuse it.
    if (path.size() > 103) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (_setBlocking(fd, timeout == 0) != 0) {
        ::close(fd);
        return -1;
    }
    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most 103 bytes are copied, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), 103);
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0) {
        return fd;
    }
    if (errno == EINPROGRESS && waitConnect(fd, timeout, abort) == 0) {
        return fd;
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// An IPv4 stream socket with the given blocking mode and linger time; the caller owns it. On any
// failure it is closed and deleted, and null is returned.
Socket *CreateSocket(bool blocking, int linger) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    Socket *socket = new Socket(fd);
    if (socket->setBlocking(blocking) != 0 || socket->setLinger(linger) != 0) {
        socket->close();
        delete socket;
        return nullptr;
    }
    return socket;
}

// The count sent, 0 at the end of the file, or -1. For example, with a 100-byte file and offset
// 100, sendfile sends nothing and fstat gives 0, while a full socket below the end gives -1 with
// EAGAIN.
long sys_sendfile(int socket, int fd, unsigned long long offset, unsigned long length) {
    if (length == 0) {
        return 0;
    }
    off_t position = static_cast<off_t>(offset);
    ssize_t sent = ::sendfile(socket, fd, &position, length);
    if (sent > 0) {
        return static_cast<long>(sent);
    }
    // Any failure other than EAGAIN is final; an EAGAIN or a zero-byte send goes on to the size
    // check.
    if (sent < 0 && errno != EAGAIN) {
        return -1;
    }
    // Nothing went out: either the file ends here or the socket had no room.
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        return -1;
    }
    // Nothing is left to send at or past the file's size.
    if (offset >= static_cast<unsigned long long>(info.st_size)) {
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

int _close_socket(int fd) {
    return ::close(fd);
}

} // namespace cat
