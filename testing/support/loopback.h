#pragma once

// Loopback sockets for the transport tests: a listener on 127.0.0.1 port 0 and
// connected TCP pairs. Header-only so that other libraries' tests can use it.

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vanetest {

// A write to a peer that has gone must fail with EPIPE, not end the test run.
inline const bool kIgnoreSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);

class Listener {
public:
    explicit Listener(int backlog = 16) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("loopback listener failed");
        }
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    int port() const { return m_port; }
    int fd() const { return m_fd; }
    int accept() const { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A listener whose accept queue is full, so that a further connect stays
// pending: the kernel drops the SYNs instead of answering them.
struct SaturatedListener {
    SaturatedListener() : listener(0) {
        for (int i = 0; i < 3; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(listener.port()));
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
            fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the handshakes land
    }
    ~SaturatedListener() {
        for (int fd : fillers) {
            ::close(fd);
        }
    }
    SaturatedListener(const SaturatedListener &) = delete;
    SaturatedListener &operator=(const SaturatedListener &) = delete;
    Listener listener;
    std::vector<int> fillers;
};

inline int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Two ends of one TCP connection over loopback; both closed on destruction
// unless released.
struct TcpPair {
    TcpPair() {
        Listener listener;
        client = connectTo(listener.port());
        server = listener.accept();
        if (client < 0 || server < 0) {
            throw std::runtime_error("loopback pair failed");
        }
    }
    ~TcpPair() {
        closeClient();
        closeServer();
    }
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;
    void closeClient() {
        if (client >= 0) {
            ::close(client);
        }
        client = -1;
    }
    void closeServer() {
        if (server >= 0) {
            ::close(server);
        }
        server = -1;
    }
    int client = -1;
    int server = -1;
};

// Writes everything (blocking); false on failure.
inline bool sendAll(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads until `size` bytes or the end of the stream; the bytes read.
inline std::string recvAll(int fd, size_t size) {
    std::string out;
    char buffer[65536];
    while (out.size() < size) {
        size_t want = std::min(sizeof(buffer), size - out.size());
        ssize_t n = ::recv(fd, buffer, want, 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

} // namespace vanetest
