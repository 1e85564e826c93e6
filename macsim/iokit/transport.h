#pragma once

// What carries the user-space IOKit calls to a kernel: the simulated Mac over
// its socket, or, in unit tests, the kernel stand-in in the same process.

#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace macsim::iokit {

// The process a connection belongs to.
struct TaskIdentity {
    uint32_t uid = 0;
    uint32_t pid = 0;
};

// One external method call: selector, scalars and structure bytes each way.
// scalarOutCount and structOutSize hold the room on the way in and what came
// back on the way out (either may be null when nothing goes out that way).
struct MethodCall {
    uint32_t selector = 0;
    const uint64_t *scalarIn = nullptr;
    uint32_t scalarInCount = 0;
    const void *structIn = nullptr;
    size_t structInSize = 0;
    uint64_t *scalarOut = nullptr;
    uint32_t *scalarOutCount = nullptr;
    void *structOut = nullptr;
    size_t *structOutSize = nullptr;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Ids of the services of class `className`, in registry order.
    virtual kern_return_t matchServices(const std::string &className,
                                        std::vector<uint64_t> *services) = 0;
    virtual kern_return_t open(uint64_t service, const TaskIdentity &task, uint32_t type,
                               uint64_t *connection) = 0;
    virtual kern_return_t close(uint64_t connection) = 0;
    // May be called from several threads at once, also on one connection.
    virtual kern_return_t callMethod(uint64_t connection, const MethodCall &call) = 0;
};

// Installs the transport for the whole process (until then the calls go to
// macsimd through a SocketTransport); nullptr removes it, after
// which every call fails with kIOReturnNotAttached.
void setTransport(std::shared_ptr<Transport> transport);
std::shared_ptr<Transport> currentTransport();

// Handles of the calling process that are still held (iterators, services,
// connections): a leak shows here.
size_t openHandles();

} // namespace macsim::iokit
