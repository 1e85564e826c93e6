#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vanetest {

// The accepting side of the loopback doubles: a listener on 127.0.0.1 (port
// 0) whose thread takes every connection and runs its work on a thread of its
// own. Work must end by itself soon after stopping() turns true; the
// destructor sets it, joins every thread and closes the listener.
class Acceptor {
public:
    // Called on the accepting thread with the new socket (so the owner can
    // number connections in arrival order); returns the work for the
    // connection's own thread, which owns the socket from then on.
    using OnAccept = std::function<std::function<void()>(int sock)>;

    explicit Acceptor(OnAccept onAccept);
    ~Acceptor();
    Acceptor(const Acceptor &) = delete;
    Acceptor &operator=(const Acceptor &) = delete;

    uint16_t port() const { return m_port; }
    bool stopping() const { return m_stop; }

private:
    void acceptLoop();

    OnAccept m_onAccept;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

} // namespace vanetest
