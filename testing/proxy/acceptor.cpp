#include "testing/proxy/acceptor.h"

#include "testing/proxy/echo_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vanetest {

namespace {
// How often the accepting thread looks at the stop flag.
constexpr int kPollMs = 50;
} // namespace

Acceptor::Acceptor(OnAccept onAccept) : m_onAccept(std::move(onAccept)) {
    m_listen = listenLoopback(&m_port);
    if (m_listen >= 0) {
        // When listening fails, no thread starts, the port stays 0 and the destructor has only the
        // flag to set.
        m_thread = std::thread([this] { acceptLoop(); });
    }
}

Acceptor::~Acceptor() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    if (m_listen >= 0) {
        close(m_listen);
    }
}

void Acceptor::acceptLoop() {
    while (!m_stop) {
        pollfd pfd{m_listen, POLLIN, 0};
        if (poll(&pfd, 1, kPollMs) <= 0) {
            continue;
        }
        const int sock = accept(m_listen, nullptr, nullptr);
        if (sock < 0) {
            continue;
        }
        std::function<void()> work = m_onAccept(sock);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back(std::move(work));
    }
}

} // namespace vanetest
