#pragma once

// The user-space IOKit calls carried to the simulated Mac's kernel in
// macsimd over its socket. Each connection opened on a service is a socket
// of its own that lives as long as the connection: macsimd takes the
// connection's task from that socket's credentials, and a process that dies
// with the connection open closes it the way a dying task does. Calls that
// overlap on one connection use further sockets that join it.

#include "macsim/iokit/transport.h"

#include <map>
#include <mutex>
#include <vector>

namespace macsim::iokit {

class SocketTransport : public Transport {
public:
    SocketTransport() = default;
    ~SocketTransport() override;
    SocketTransport(const SocketTransport &) = delete;
    SocketTransport &operator=(const SocketTransport &) = delete;

    kern_return_t matchServices(const std::string &className,
                                std::vector<uint64_t> *services) override;
    kern_return_t open(uint64_t service, const TaskIdentity &task, uint32_t type,
                       uint64_t *connection) override;
    kern_return_t close(uint64_t connection) override;
    kern_return_t callMethod(uint64_t connection, const MethodCall &call) override;

private:
    struct Connection {
        int owner = -1;         // the socket the connection lives with
        std::vector<int> idle;  // joined sockets not in a call
        bool ownerBusy = false; // the owner socket is in a call
    };
    // A socket of the connection for one call (the owner when free), or -1.
    int takeSocket(uint64_t connection, bool &isOwner);
    void giveBack(uint64_t connection, int fd, bool isOwner, bool healthy);

    std::mutex m_mutex;
    std::map<uint64_t, Connection> m_connections;
    std::map<uint64_t, uint64_t> m_ids; // ours -> macsimd's connection id
    uint64_t m_next = 1;
};

} // namespace macsim::iokit
