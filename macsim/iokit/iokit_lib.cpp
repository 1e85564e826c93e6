/*
 * Carries the IOKit user-space calls over a process-wide handle table: matching yields an iterator
 * handle, each IOIteratorNext yields a service handle, and IOServiceOpen on a service yields a
 * connection handle that IOConnectCallMethod and IOServiceClose use. Every handle holds the
 * transport current when it was made, so a later setTransport does not redirect handles already
 * given out. The table's mutex guards only the map and the counter; transport calls run outside
 * it, so a slow kernel call does not block other threads' handle lookups.
 */
#include "macsim/iokit/transport.h"

#include "macsim/iokit/socket_transport.h"

#include <unistd.h>

#include <map>
#include <mutex>

struct IOMatchingDictionary {
    std::string className;
};

namespace macsim {
bool isPowerRootPort(io_connect_t connect);
}

namespace {

// The port that names the calling process.
constexpr task_port_t kSelfTask = 0x103;

// One entry of the table; kind decides which fields matter, and every lookup checks the kind, so
// an iterator name passed as a connection is refused.
struct Handle {
    enum class Kind { Iterator, Service, Connection } kind;
    std::vector<uint64_t> services; // an iterator's services
    size_t next = 0;                // an iterator's position
    uint64_t id = 0;                // a service's or a connection's id
    std::shared_ptr<macsim::iokit::Transport> transport;
};

struct Table {
    std::mutex mutex;
    std::shared_ptr<macsim::iokit::Transport> transport;
    // Until someone installs a transport, the calls go to the simulated Mac.
    bool chosen = false;
    std::map<io_object_t, Handle> handles;
    // Names are handed out in increasing order from 0x1000 and never reused while the counter
    // lasts, so a stale name finds no entry instead of a newer object.
    io_object_t nextHandle = 0x1000;

    io_object_t add(Handle handle) {
        const io_object_t name = nextHandle++;
        handles.emplace(name, std::move(handle));
        return name;
    }
};

Table &table() {
    static Table *instance = new Table; // outlives static objects that still close
    return *instance;
}

// Returns null both for an unknown name and for a name of another kind; *id is written only on
// success.
std::shared_ptr<macsim::iokit::Transport> transportOf(io_object_t name, Handle::Kind kind,
                                                      uint64_t *id) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(name);
    if (it == t.handles.end() || it->second.kind != kind) {
        return nullptr;
    }
    *id = it->second.id;
    return it->second.transport;
}

} // namespace

namespace macsim::iokit {

void setTransport(std::shared_ptr<Transport> transport) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.transport = std::move(transport);
    t.chosen = true;
}

// The first call without any setTransport creates the SocketTransport; after setTransport(nullptr)
// chosen is already true, so this returns null and callers report kIOReturnNotAttached.
std::shared_ptr<Transport> currentTransport() {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (!t.chosen) {
        t.transport = std::make_shared<SocketTransport>();
        t.chosen = true;
    }
    return t.transport;
}

size_t openHandles() {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.handles.size();
}

} // namespace macsim::iokit

task_port_t mach_task_self() {
    return kSelfTask;
}

CFMutableDictionaryRef IOServiceMatching(const char *name) {
    if (name == nullptr) {
        return nullptr;
    }
    return new IOMatchingDictionary{name};
}

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching,
                                           io_iterator_t *existing) {
    // Taking ownership before any check deletes the description on every return path, including
    // the failures, which is what "consumes" requires.
    std::unique_ptr<const IOMatchingDictionary> owned(matching);
    if (matching == nullptr || existing == nullptr) {
        return kIOReturnBadArgument;
    }
    auto transport = macsim::iokit::currentTransport();
    if (!transport) {
        return kIOReturnNotAttached;
    }
    Handle handle{Handle::Kind::Iterator, {}, 0, 0, transport};
    // The services are listed before the table lock is taken; on failure nothing is added and
    // *existing is left untouched.
    const kern_return_t result = transport->matchServices(matching->className, &handle.services);
    if (result != KERN_SUCCESS) {
        return result;
    }
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    *existing = t.add(std::move(handle));
    return KERN_SUCCESS;
}

// Each call makes a fresh service handle the caller must release. With services {7, 9}: the first
// call gives a handle for 7, the second for 9, and the third returns 0 because next (2) reached
// the size.
io_object_t IOIteratorNext(io_iterator_t iterator) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(iterator);
    if (it == t.handles.end() || it->second.kind != Handle::Kind::Iterator ||
        it->second.next >= it->second.services.size()) {
        return 0;
    }
    Handle &iter = it->second;
    return t.add(Handle{Handle::Kind::Service, {}, 0, iter.services[iter.next++], iter.transport});
}

kern_return_t IOObjectRelease(io_object_t object) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.handles.find(object);
    // A connection ends with IOServiceClose only.
    if (it == t.handles.end() || it->second.kind == Handle::Kind::Connection) {
        return kIOReturnBadArgument;
    }
    t.handles.erase(it);
    return KERN_SUCCESS;
}

// Only the task port from mach_task_self is accepted, and the service must be a live service
// handle; the connection handle keeps the service's transport, so releasing the service afterwards
// leaves it usable.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t *connect) {
    if (connect == nullptr || owningTask != kSelfTask) {
        return kIOReturnBadArgument;
    }
    uint64_t serviceId = 0;
    auto transport = transportOf(service, Handle::Kind::Service, &serviceId);
    if (!transport) {
        return kIOReturnBadArgument;
    }
    macsim::iokit::TaskIdentity self;
    self.uid = ::getuid();
    self.pid = static_cast<uint32_t>(::getpid());
    uint64_t connection = 0;
    const kern_return_t result = transport->open(serviceId, self, type, &connection);
    if (result != KERN_SUCCESS) {
        return result;
    }
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    *connect = t.add(Handle{Handle::Kind::Connection, {}, 0, connection, transport});
    return KERN_SUCCESS;
}

// The handle is erased under the lock before the transport is told, so a second close or a call
// racing this one finds nothing and gets kIOReturnBadArgument.
kern_return_t IOServiceClose(io_connect_t connect) {
    std::shared_ptr<macsim::iokit::Transport> transport;
    uint64_t connection = 0;
    {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.handles.find(connect);
        // A name with no handle that isPowerRootPort accepts is reported closed without touching
        // any transport.
        if (it == t.handles.end() && macsim::isPowerRootPort(connect)) {
            return KERN_SUCCESS;
        }
        if (it == t.handles.end() || it->second.kind != Handle::Kind::Connection) {
            return kIOReturnBadArgument;
        }
        transport = it->second.transport;
        connection = it->second.id;
        t.handles.erase(it);
    }
    return transport->close(connection);
}

// The caller's pointers are handed through unchanged; the transport writes the outputs and the
// returned counts directly into the caller's memory.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t *input,
                                  uint32_t inputCnt, const void *inputStruct, size_t inputStructCnt,
                                  uint64_t *output, uint32_t *outputCnt, void *outputStruct,
                                  size_t *outputStructCnt) {
    uint64_t id = 0;
    auto transport = transportOf(connection, Handle::Kind::Connection, &id);
    if (!transport) {
        return kIOReturnBadArgument;
    }
    macsim::iokit::MethodCall call;
    call.selector = selector;
    call.scalarIn = input;
    call.scalarInCount = inputCnt;
    call.structIn = inputStruct;
    call.structInSize = inputStructCnt;
    call.scalarOut = output;
    call.scalarOutCount = outputCnt;
    call.structOut = outputStruct;
    call.structOutSize = outputStructCnt;
    return transport->callMethod(id, call);
}
