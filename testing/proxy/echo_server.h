#pragma once

#include "testing/proxy/acceptor.h"

#include <cstddef>
#include <cstdint>

namespace vanetest {

// A TCP server on 127.0.0.1 (port 0) that sends back every byte it gets.
class EchoServer {
public:
    EchoServer();
    EchoServer(const EchoServer &) = delete;
    EchoServer &operator=(const EchoServer &) = delete;

    uint16_t port() const { return m_acceptor.port(); }

private:
    void serve(int sock);

    Acceptor m_acceptor;
};

// Helpers shared by the doubles and their tests.
// A listening socket on 127.0.0.1, port 0; its port in *port. -1 on failure.
int listenLoopback(uint16_t *port);
// Connects a blocking socket to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port);
// Sends all bytes; false on failure.
bool sendAll(int sock, const void *bytes, size_t length);
// Waits up to timeoutMs for the socket to be readable; then reads what is there.
// Returns the count read, 0 when the peer closed, -1 on error or time-out.
long readSome(int sock, void *buffer, size_t size, int timeoutMs);

} // namespace vanetest
