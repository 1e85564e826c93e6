#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vanetest {

// Two connected stream sockets: the client end is non-blocking like a socket
// from the tunnel client, the other end plays the proxy. Answers can be
// written before the client runs; the client consumes exactly one answer per
// request, so a whole exchange can be scripted up front.
class SocketPair {
public:
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds) == 0) {
            fcntl(m_fds[0], F_SETFL, fcntl(m_fds[0], F_GETFL, 0) | O_NONBLOCK);
        }
    }
    ~SocketPair() {
        closeClient();
        closeProxy();
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int client() const { return m_fds[0]; }
    void answer(const std::string &bytes) const {
        (void)!write(m_fds[1], bytes.data(), bytes.size());
    }
    // Everything the client has sent so far.
    std::string received() const {
        std::string all;
        char buffer[4096];
        pollfd pfd{m_fds[1], POLLIN, 0};
        while (poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0) {
            const ssize_t n = recv(m_fds[1], buffer, sizeof(buffer), 0);
            if (n <= 0) {
                break;
            }
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // What is left for the client to read (taken from the client end).
    std::string unread() const {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(m_fds[0], buffer, sizeof(buffer), 0)) > 0) {
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    // The proxy sends nothing more but still takes requests.
    void endAnswers() const { shutdown(m_fds[1], SHUT_WR); }
    void closeProxy() {
        if (m_fds[1] >= 0) {
            close(m_fds[1]);
            m_fds[1] = -1;
        }
    }
    void closeClient() {
        if (m_fds[0] >= 0) {
            close(m_fds[0]);
            m_fds[0] = -1;
        }
    }

private:
    int m_fds[2] = {-1, -1};
};

} // namespace vanetest
