#pragma once

// The user-space IOKit calls carried straight into the kernel stand-in of the
// same process (macsim/kernel): for unit tests of the daemon's driver code.

#include "macsim/iokit/transport.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class IOService;

namespace macsim::kernel {
class Connection;
class Task;
} // namespace macsim::kernel

namespace macsim::iokit {

class KernelTransport : public Transport {
public:
    KernelTransport();
    // Closes the connections still open, as their processes' deaths would.
    ~KernelTransport() override;
    KernelTransport(const KernelTransport &) = delete;
    KernelTransport &operator=(const KernelTransport &) = delete;

    // Loads a driver from its personality, as kextload does, and makes its
    // service findable by class name. Null when it does not start.
    IOService *loadDriver(const std::string &serviceClass, const std::string &userClientClass);
    // Unloads every service of the class.
    void unloadDriver(const std::string &serviceClass);

    kern_return_t matchServices(const std::string &className,
                                std::vector<uint64_t> *services) override;
    kern_return_t open(uint64_t service, const TaskIdentity &task, uint32_t type,
                       uint64_t *connection) override;
    kern_return_t close(uint64_t connection) override;
    kern_return_t callMethod(uint64_t connection, const MethodCall &call) override;

    // Connections the transport holds open.
    size_t openConnections() const;

private:
    struct Service {
        std::string className;
        IOService *service = nullptr;
    };

    mutable std::mutex m_mutex;
    std::map<uint64_t, Service> m_services;
    std::map<uint64_t, std::shared_ptr<macsim::kernel::Connection>> m_connections;
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<macsim::kernel::Task>> m_tasks;
    uint64_t m_nextId = 1;
};

} // namespace macsim::iokit
