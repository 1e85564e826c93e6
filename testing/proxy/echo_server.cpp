/*
 * Provides the loopback socket helpers shared by the test doubles, and an echo server built on
 * Acceptor. Each accepted connection runs serve on its own thread, which sends back whatever
 * arrives until the peer closes, a send fails or the acceptor starts stopping.
 */
#include "testing/proxy/echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vanetest {

int listenLoopback(uint16_t *port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        return -1;
    }
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 lets the kernel choose a free port; getsockname then reads the chosen port
    // back into address.
    socklen_t length = sizeof(address);
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(sock, 16) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(sock);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return sock;
}

int connectLoopback(uint16_t port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool sendAll(int sock, const void *bytes, size_t length) {
    const auto *p = static_cast<const char *>(bytes);
    while (length > 0) {
        pollfd pfd{sock, POLLOUT, 0};
        // Each wait for room to write lasts up to 5 seconds. A time-out fails the whole send, even
        // when part of the data has already gone out.
        if (poll(&pfd, 1, 5000) <= 0) {
            return false;
        }
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
        const ssize_t n = send(sock, p, length, MSG_NOSIGNAL);
        // An interrupted or would-block send goes back to poll and tries the same bytes again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // A send that writes 0 bytes is treated as a failure, so the loop cannot spin without
        // making progress.
        if (n <= 0) {
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

long readSome(int sock, void *buffer, size_t size, int timeoutMs) {
    pollfd pfd{sock, POLLIN, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    // A poll result of 0 means time-out and is reported the same way as an error, as -1.
    if (rc <= 0) {
        return -1;
    }
    for (;;) {
        const ssize_t n = recv(sock, buffer, size, 0);
        // Only EINTR is retried. Any other recv error comes back as -1, and a peer that has closed
        // comes back as 0.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n;
    }
}

EchoServer::EchoServer()
    : m_acceptor(
          [this](int sock) { return std::function<void()>([this, sock] { serve(sock); }); }) {}

void EchoServer::serve(int sock) {
    char buffer[4096];
    while (!m_acceptor.stopping()) {
        pollfd pfd{sock, POLLIN, 0};
        // The 50 ms poll lets the worker see the stop flag soon after the destructor sets it, even
        // on an idle connection.
        if (poll(&pfd, 1, 50) <= 0) {
            continue;
        }
        const ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
        // The loop ends when the peer closes (n == 0), when recv fails (n < 0) or when the echo
        // cannot be sent.
        if (n <= 0 || !sendAll(sock, buffer, static_cast<size_t>(n))) {
            break;
        }
    }
    // The worker owns the socket it was given, so it closes the socket itself.
    close(sock);
}

} // namespace vanetest
