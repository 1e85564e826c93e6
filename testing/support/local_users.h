#pragma once

// Local users of a test that runs as root, towards a local socket: a thread
// that connects as another user, and a user who keeps half requests open.

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vanetest {

// The calling thread acts as `uid` towards a local socket: the kernel names
// the effective user of the thread that connects, and the raw system call
// changes only the calling thread's (the C library's changes every thread's).
// A test thread connects a thousand times faster than a client process
// starts on a loaded machine.
class ThreadAsUser {
public:
    explicit ThreadAsUser(uid_t uid)
        : m_ok(::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) == 0) {
    }
    ~ThreadAsUser() {
        if (m_ok) {
            ::syscall(SYS_setresuid, static_cast<uid_t>(-1), uid_t(0), static_cast<uid_t>(-1));
        }
    }
    ThreadAsUser(const ThreadAsUser &) = delete;
    ThreadAsUser &operator=(const ThreadAsUser &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// A connection to the local socket at `path`, or -1.
inline int connectLocal(const std::string &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A user who keeps `count` connections open, each having sent `bytes` (the
// start of a request) and nothing more, and opens a new one for each that the
// server closes, until destroyed.
class HeldRequests {
public:
    HeldRequests(std::string path, uid_t uid, size_t count, std::string bytes)
        : m_path(std::move(path)), m_uid(uid), m_count(count), m_bytes(std::move(bytes)),
          m_thread([this] { run(); }) {}
    ~HeldRequests() {
        m_stop = true;
        m_thread.join();
    }
    HeldRequests(const HeldRequests &) = delete;
    HeldRequests &operator=(const HeldRequests &) = delete;

    // Connections opened so far.
    size_t opened() const { return m_opened; }
    // Connections open now.
    size_t open() const { return m_open; }

private:
    int openOne() {
        const int fd = connectLocal(m_path);
        if (fd >= 0) {
            (void)!::send(fd, m_bytes.data(), m_bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++m_opened;
        }
        return fd;
    }

    void run() {
        ThreadAsUser as(m_uid);
        if (!as.ok()) {
            return;
        }
        std::vector<pollfd> held;
        while (!m_stop) {
            while (held.size() < m_count && !m_stop) {
                const int fd = openOne();
                if (fd < 0) {
                    break;
                }
                held.push_back({fd, POLLIN, 0});
            }
            m_open = held.size();
            if (::poll(held.data(), held.size(), 10) <= 0) {
                continue;
            }
            // A round of reopening at most each millisecond: a flood all the
            // same, which leaves a small machine's cores to other tests.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (auto it = held.begin(); it != held.end();) {
                char byte;
                const ssize_t got =
                    it->revents != 0 ? ::recv(it->fd, &byte, 1, MSG_DONTWAIT) : ssize_t(1);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(it->fd);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const pollfd &p : held) {
            ::close(p.fd);
        }
        m_open = 0;
    }

    const std::string m_path;
    const uid_t m_uid;
    const size_t m_count;
    const std::string m_bytes;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_opened{0};
    std::atomic<size_t> m_open{0};
    std::thread m_thread;
};

} // namespace vanetest
