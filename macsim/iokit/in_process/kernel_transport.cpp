/*
 * Carries IOKit calls straight into the in-process kernel. Loaded drivers and opened connections
 * take their ids from one counter and live in m_services and m_connections. Each (uid, pid) pair
 * gets one kernel Task in m_tasks, made on its first open and kept until destruction. One mutex
 * guards the maps and the counter. Driver unloads, connection closes and method calls run after
 * the lock is released, on pointers taken out under it.
 */
#include "macsim/iokit/in_process/kernel_transport.h"

#include "macsim/kernel/user_client_connection.h"

namespace macsim::iokit {

KernelTransport::KernelTransport() = default;

// Teardown runs in order: connections are dropped first, then tasks, and drivers are unloaded
// last. Each map is swapped out under the lock and emptied outside it.
KernelTransport::~KernelTransport() {
    std::map<uint64_t, std::shared_ptr<macsim::kernel::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
    }
    connections.clear();
    m_tasks.clear();
    std::map<uint64_t, Service> services;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        services.swap(m_services);
    }
    for (auto &entry : services) {
        macsim::kernel::unloadDriver(entry.second.service);
    }
}

IOService *KernelTransport::loadDriver(const std::string &serviceClass,
                                       const std::string &userClientClass) {
    IOService *service = macsim::kernel::loadDriver(serviceClass.c_str(), userClientClass.c_str());
    if (service == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Service and connection ids share m_nextId, so an id never names both; the first id handed
    // out is 1.
    m_services[m_nextId++] = Service{serviceClass, service};
    return service;
}

void KernelTransport::unloadDriver(const std::string &serviceClass) {
    std::vector<IOService *> unload;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erasing uses the iterator erase returns. Matching services are only collected here and
        // are unloaded once the lock is gone.
        for (auto it = m_services.begin(); it != m_services.end();) {
            if (it->second.className == serviceClass) {
                unload.push_back(it->second.service);
                it = m_services.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (IOService *service : unload) {
        macsim::kernel::unloadDriver(service);
    }
}

// Ids come back in ascending order, which is load order. An unknown class gives an empty list with
// KERN_SUCCESS.
kern_return_t KernelTransport::matchServices(const std::string &className,
                                             std::vector<uint64_t> *services) {
    std::lock_guard<std::mutex> lock(m_mutex);
    services->clear();
    for (const auto &entry : m_services) {
        if (entry.second.className == className) {
            services->push_back(entry.first);
        }
    }
    return KERN_SUCCESS;
}

kern_return_t KernelTransport::open(uint64_t service, const TaskIdentity &task, uint32_t type,
                                    uint64_t *connection) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_services.find(service);
    if (found == m_services.end()) {
        return kIOReturnNotFound;
    }
    // Opens from one uid and pid share a Task, which is created from the uid alone.
    auto &owner = m_tasks[{task.uid, task.pid}];
    if (!owner) {
        owner = std::make_unique<macsim::kernel::Task>(task.uid);
    }
    std::unique_ptr<macsim::kernel::Connection> opened;
    const IOReturn result =
        macsim::kernel::Connection::open(found->second.service, *owner, type, &opened);
    // An id is taken only after the open succeeds, so a failed open leaves *connection untouched
    // and the counter unchanged.
    if (result != kIOReturnSuccess) {
        return result;
    }
    *connection = m_nextId++;
    m_connections[*connection] = std::move(opened);
    return KERN_SUCCESS;
}

kern_return_t KernelTransport::close(uint64_t connection) {
    std::shared_ptr<macsim::kernel::Connection> closing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_connections.find(connection);
        if (found == m_connections.end()) {
            return kIOReturnBadArgument;
        }
        // The copied shared_ptr keeps the connection alive for close() after its entry is erased
        // and the lock released. Closing the same id again returns kIOReturnBadArgument.
        closing = found->second;
        m_connections.erase(found);
    }
    return closing->close();
}

kern_return_t KernelTransport::callMethod(uint64_t connection, const MethodCall &call) {
    std::shared_ptr<macsim::kernel::Connection> target;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_connections.find(connection);
        if (found == m_connections.end()) {
            return kIOReturnBadArgument;
        }
        target = found->second;
    }
    // The call runs outside the lock: the daemon's pollers call while its
    // controller pops.
    const std::vector<UInt64> scalars(call.scalarIn, call.scalarIn + call.scalarInCount);
    return target->call(call.selector, scalars, call.structIn, call.structInSize, call.scalarOut,
                        call.scalarOutCount, call.structOut, call.structOutSize);
}

size_t KernelTransport::openConnections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

} // namespace macsim::iokit
