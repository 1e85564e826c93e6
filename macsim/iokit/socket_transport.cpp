/*
 * Speaks the macsimd socket protocol for IOKit calls. Matching is a single request through
 * simRequest; open makes a socket of its own that stays as the connection's owner socket. A method
 * call borrows a socket through takeSocket (the owner when free, else an idle joined socket, else
 * a newly joined one), writes a request frame and the input bytes, reads the reply frame and the
 * output bytes, then returns it with giveBack. m_connections and m_ids are guarded by m_mutex,
 * while all socket I/O happens outside it so calls on one connection can overlap.
 */
#include "macsim/iokit/socket_transport.h"

#include "macsim/sim_link.h"

#include <json/value.h>

#include <algorithm>
#include <unistd.h>

namespace macsim::iokit {

namespace {

// Largest structure that crosses either way (the daemon's pop buffer is 4 MiB).
constexpr size_t kMaxStructure = 16u << 20;

// A reply without "result" counts as kIOReturnError.
kern_return_t resultOf(const Json::Value &reply) {
    return reply.isMember("result") ? static_cast<kern_return_t>(reply["result"].asInt())
                                    : kIOReturnError;
}

// Sends the first request of a socket of ours and reads its answer.
int connectWith(const Json::Value &request, Json::Value &reply) {
    std::string error;
    const int fd = simConnect(error);
    if (fd < 0) {
        return -1;
    }
    if (!writeFrame(fd, request) || !readFrame(fd, reply) || reply.isMember("refused")) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Connections still open are dropped by closing their sockets, with no close request sent.
SocketTransport::~SocketTransport() {
    for (auto &entry : m_connections) {
        for (int fd : entry.second.idle) {
            ::close(fd);
        }
        if (entry.second.owner >= 0) {
            ::close(entry.second.owner);
        }
    }
}

kern_return_t SocketTransport::matchServices(const std::string &className,
                                             std::vector<uint64_t> *services) {
    Json::Value request;
    request["op"] = "iokit";
    request["call"] = "match";
    request["class"] = className;
    Json::Value reply;
    std::string error;
    if (!simRequest(request, reply, error)) {
        return kIOReturnNotAttached;
    }
    // The list is cleared only once a reply arrived, and a reply without "services" leaves it
    // empty.
    services->clear();
    for (const Json::Value &id : reply["services"]) {
        services->push_back(id.asUInt64());
    }
    return resultOf(reply);
}

kern_return_t SocketTransport::open(uint64_t service, const TaskIdentity &, uint32_t type,
                                    uint64_t *connection) {
    // The task is who we are on the socket, not what we say.
    Json::Value request;
    request["op"] = "iokit";
    request["call"] = "open";
    request["service"] = Json::UInt64(service);
    request["type"] = type;
    Json::Value reply;
    const int fd = connectWith(request, reply);
    if (fd < 0) {
        return kIOReturnNotAttached;
    }
    const kern_return_t result = resultOf(reply);
    if (result != KERN_SUCCESS) {
        ::close(fd);
        return result;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    *connection = m_next++;
    m_connections[*connection].owner = fd;
    // Joining sockets quote macsimd's id of the connection.
    m_ids[*connection] = reply["connection"].asUInt64();
    return KERN_SUCCESS;
}

// The owner is preferred, then the most recently returned idle socket; only when both are busy is
// a new socket joined, and that join runs outside the mutex. isOwner tells giveBack which kind it
// got.
int SocketTransport::takeSocket(uint64_t connection, bool &isOwner) {
    uint64_t remote = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_connections.find(connection);
        if (found == m_connections.end()) {
            return -1;
        }
        Connection &c = found->second;
        if (!c.ownerBusy) {
            c.ownerBusy = true;
            isOwner = true;
            return c.owner;
        }
        isOwner = false;
        if (!c.idle.empty()) {
            const int fd = c.idle.back();
            c.idle.pop_back();
            return fd;
        }
        remote = m_ids[connection];
    }
    Json::Value request;
    request["op"] = "iokit";
    request["call"] = "join";
    request["connection"] = Json::UInt64(remote);
    Json::Value reply;
    const int fd = connectWith(request, reply);
    if (fd >= 0 && resultOf(reply) != KERN_SUCCESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The owner socket is only marked free, whatever happened; a joined socket that is out of step, or
// whose connection closed during the call, is closed rather than kept idle.
void SocketTransport::giveBack(uint64_t connection, int fd, bool isOwner, bool healthy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_connections.find(connection);
    if (isOwner) {
        if (found != m_connections.end()) {
            found->second.ownerBusy = false;
        }
        return;
    }
    if (found == m_connections.end() || !healthy) {
        ::close(fd);
        return;
    }
    found->second.idle.push_back(fd);
}

kern_return_t SocketTransport::close(uint64_t connection) {
    Connection closing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_connections.find(connection);
        if (found == m_connections.end()) {
            return kIOReturnBadArgument;
        }
        // Copying and erasing under the lock makes later takeSocket calls fail before the sockets
        // are closed.
        closing = found->second;
        m_connections.erase(found);
        m_ids.erase(connection);
    }
    for (int fd : closing.idle) {
        ::close(fd);
    }
    Json::Value request;
    request["call"] = "close";
    Json::Value reply;
    kern_return_t result = kIOReturnError;
    // The owner socket is closed whether or not the close request got an answer.
    if (writeFrame(closing.owner, request) && readFrame(closing.owner, reply)) {
        result = resultOf(reply);
    }
    ::close(closing.owner);
    return result;
}

kern_return_t SocketTransport::callMethod(uint64_t connection, const MethodCall &call) {
    bool isOwner = false;
    const int fd = takeSocket(connection, isOwner);
    if (fd < 0) {
        return kIOReturnBadArgument;
    }
    const uint32_t scalarRoom = call.scalarOutCount != nullptr ? *call.scalarOutCount : 0;
    const size_t structRoom = call.structOutSize != nullptr ? *call.structOutSize : 0;
    Json::Value request;
    request["call"] = "method";
    request["selector"] = call.selector;
    request["scalars"] = Json::arrayValue;
    for (uint32_t i = 0; i < call.scalarInCount; ++i) {
        request["scalars"].append(Json::UInt64(call.scalarIn[i]));
    }
    request["scalarOut"] = scalarRoom;
    // Sizes describe what follows: structIn is 0 when there is no input buffer and structOut is 0
    // when there is nowhere to write, while structOutGiven tells whether a size comes back at all.
    request["structIn"] = Json::UInt64(call.structIn != nullptr ? call.structInSize : 0);
    request["structOut"] = Json::UInt64(call.structOut != nullptr ? structRoom : 0);
    request["structOutGiven"] = call.structOutSize != nullptr;
    bool healthy = writeFrame(fd, request);
    if (healthy && call.structIn != nullptr && call.structInSize > 0) {
        healthy = writeBytes(fd, call.structIn, call.structInSize);
    }
    Json::Value reply;
    healthy = healthy && readFrame(fd, reply);
    kern_return_t result = kIOReturnNotAttached;
    if (healthy) {
        result = resultOf(reply);
        const size_t sent = reply["sent"].asUInt64();
        const size_t size = reply["structOut"].asUInt64();
        // A reply is trusted only if the bytes sent fit both the reported size and the caller's
        // room. With room 128000, reported 128000 and sent 100, 100 bytes are read and
        // *structOutSize becomes 128000; with reported size above the room, the socket is out of
        // step and the call fails.
        if (sent > kMaxStructure || sent > size || size > structRoom) {
            healthy = false;
            result = kIOReturnError;
        } else if (sent > 0) {
            // Only what the kernel wrote travels; the rest of the caller's
            // buffer keeps its own bytes, as a kernel writing into the
            // caller's memory would leave them.
            healthy = readBytes(fd, call.structOut, sent);
        }
        if (healthy && call.structOutSize != nullptr && reply.isMember("structOut")) {
            *call.structOutSize = size;
        }
        if (healthy && call.scalarOutCount != nullptr) {
            const Json::Value &scalars = reply["scalars"];
            // Scalars beyond the caller's room are dropped: 3 returned with room 2 gives count 2.
            const uint32_t count = std::min<uint32_t>(scalars.size(), scalarRoom);
            for (uint32_t i = 0; i < count; ++i) {
                call.scalarOut[i] = scalars[i].asUInt64();
            }
            *call.scalarOutCount = count;
        }
        if (!healthy) {
            result = kIOReturnError;
        }
    }
    giveBack(connection, fd, isOwner, healthy);
    return result;
}

} // namespace macsim::iokit
