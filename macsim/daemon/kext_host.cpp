// The kernel extensions macsimd hosts: kextload starts the driver of a known
// bundle in the kernel stand-in, kextstat lists what runs, and the IOKit
// calls of user space reach the driver's user client over the socket.
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/storage_sim.h"

#include "driver/com_norvane_halcyra_main_v2.h"
#include "driver/com_norvane_halcyra_userclient_v2.h"
#include "macsim/kernel/user_client_connection.h"
#include "macsim/sim_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace macsimd {

namespace {

// A bundle kextload knows: its folder name, what kextstat shows, and the
// personality that starts it.
struct Bundle {
    const char *folder;
    const char *identifier;
    const char *version;
    const char *serviceClass;
    const char *userClientClass;
    macsim::kernel::ClassFactory factories[2];
};

const Bundle kBundles[] = {
    {"HalcyraKextV2.kext",
     com_norvane_halcyra_main_v2::kModuleIdentifier,
     com_norvane_halcyra_main_v2::kModuleVersion,
     "com_norvane_halcyra_main_v2",
     "com_norvane_halcyra_userclient_v2",
     {&com_norvane_halcyra_main_v2::metaClassCreate,
      &com_norvane_halcyra_userclient_v2::metaClassCreate}},
};

struct Loaded {
    const Bundle *bundle;
    IOService *service;
    int index; // kextstat's index
};

struct Kernel {
    std::mutex mutex;
    std::map<uint64_t, Loaded> services; // by service id
    uint64_t nextService = 1;
    int nextIndex = 171;
    struct Open {
        std::shared_ptr<macsim::kernel::Task> task;
        std::shared_ptr<macsim::kernel::Connection> connection;
        pid_t pid = 0;
    };
    std::map<uint64_t, Open> connections;
    uint64_t nextConnection = 1;
};

Kernel &kernel() {
    static Kernel *instance = new Kernel; // the driver outlives static destruction
    return *instance;
}

ToolResult failWith(const std::string &text, int status) {
    ToolResult result;
    result.status = status;
    result.err = text;
    return result;
}

Json::Value withResult(int result) {
    Json::Value reply(Json::objectValue);
    reply["result"] = result;
    return reply;
}

ucred peerOf(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    return peer;
}

// Waits for the next request of a connection, or for macsimd to stop.
bool nextRequest(int fd, int stopFd, Json::Value &request) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || fds[1].revents != 0) {
            return false;
        }
        return macsim::readFrame(fd, request);
    }
}

bool callMethod(int fd, macsim::kernel::Connection &connection, const Json::Value &request) {
    const size_t inSize = request["structIn"].asUInt64();
    const size_t outSize = request["structOut"].asUInt64();
    const uint32_t scalarRoom = std::min(request["scalarOut"].asUInt(), 16u);
    const size_t kLimit = 16u << 20;
    if (inSize > kLimit || outSize > kLimit) {
        return false;
    }
    std::vector<char> in(inSize);
    if (inSize > 0 && !macsim::readBytes(fd, in.data(), inSize)) {
        return false;
    }
    std::vector<UInt64> scalars;
    for (const Json::Value &scalar : request["scalars"]) {
        scalars.push_back(scalar.asUInt64());
    }
    std::vector<UInt64> scalarOut(scalarRoom);
    UInt32 scalarCount = scalarRoom;
    std::vector<char> out(outSize, '\0');
    size_t outLength = outSize;
    const bool outGiven = request["structOutGiven"].asBool();
    const IOReturn result =
        connection.call(request["selector"].asUInt(), scalars, inSize > 0 ? in.data() : nullptr,
                        inSize, scalarOut.data(), &scalarCount, outSize > 0 ? out.data() : nullptr,
                        outGiven ? &outLength : nullptr);
    Json::Value reply = withResult(result);
    reply["scalars"] = Json::arrayValue;
    for (UInt32 i = 0; i < scalarCount && i < scalarRoom; ++i) {
        reply["scalars"].append(Json::UInt64(scalarOut[i]));
    }
    outLength = std::min(outLength, outSize);
    // Only the written prefix travels; the caller zeroes the rest.
    size_t sent = outLength;
    while (sent > 0 && out[sent - 1] == '\0') {
        --sent;
    }
    if (outGiven) {
        reply["structOut"] = Json::UInt64(outLength);
    }
    reply["sent"] = Json::UInt64(sent);
    return macsim::writeFrame(fd, reply) && (sent == 0 || macsim::writeBytes(fd, out.data(), sent));
}

void serveConnection(int fd, int stopFd, uint64_t id, bool owner) {
    std::shared_ptr<macsim::kernel::Connection> connection;
    std::shared_ptr<macsim::kernel::Task> task;
    {
        Kernel &k = kernel();
        std::lock_guard<std::mutex> lock(k.mutex);
        auto found = k.connections.find(id);
        if (found == k.connections.end()) {
            return;
        }
        connection = found->second.connection;
        task = found->second.task;
    }
    bool closed = false;
    Json::Value request;
    while (nextRequest(fd, stopFd, request)) {
        const std::string call = request["call"].asString();
        if (call == "method") {
            if (!callMethod(fd, *connection, request)) {
                break;
            }
        } else if (call == "close" && owner) {
            closed = true;
            macsim::writeFrame(fd, withResult(connection->close()));
            break;
        } else {
            break;
        }
    }
    if (!owner) {
        return;
    }
    {
        Kernel &k = kernel();
        std::lock_guard<std::mutex> lock(k.mutex);
        k.connections.erase(id);
    }
    if (!closed) {
        // The process went away with the connection open.
        task->kill();
    }
}

} // namespace

ToolResult kextload(SimMac &, const std::vector<std::string> &args, bool &) {
    if (args.size() != 1) {
        return failWith("usage: kextload <bundle>\n", 64);
    }
    const std::string path = args[0];
    const std::string folder = path.substr(path.find_last_of('/') + 1);
    const Bundle *bundle = nullptr;
    for (const Bundle &known : kBundles) {
        if (folder == known.folder) {
            bundle = &known;
        }
    }
    if (bundle == nullptr) {
        return failWith("Can't create " + path + ".\n", 71);
    }
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const auto &entry : k.services) {
        if (entry.second.bundle == bundle) {
            return ToolResult();
        }
    }
    IOService *service = macsim::kernel::loadDriver(bundle->serviceClass, bundle->userClientClass);
    if (service == nullptr) {
        return failWith("(kernel) Kext " + std::string(bundle->identifier) +
                            " start failed (result 0xdc008017).\nFailed to load " + path + "\n",
                        27);
    }
    k.services[k.nextService++] = Loaded{bundle, service, k.nextIndex++};
    return ToolResult();
}

ToolResult kextstat(SimMac &, const std::vector<std::string> &, bool &) {
    ToolResult result;
    result.out = "Index Refs Address            Size       Wired      Name (Version) UUID "
                 "<Linked Against>\n"
                 "    1  132 0                  0          0          com.apple.kpi.bsd "
                 "(23.2.0) 4A1E8F9C-0000-3000-A000-000000000001\n";
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const auto &entry : k.services) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "  %3d    0 0xffffff7f8a5e1000 0x8000     0x8000     %s (%s) "
                      "5D3C1B2A-0000-3000-A000-00000000%04d <8 6 5 3 1>\n",
                      entry.second.index, entry.second.bundle->identifier,
                      entry.second.bundle->version, entry.second.index);
        result.out += line;
    }
    return result;
}

Json::Value iokitMatch(const Json::Value &request) {
    Json::Value reply = withResult(kIOReturnSuccess);
    reply["services"] = Json::arrayValue;
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const auto &entry : k.services) {
        if (request["class"].asString() == entry.second.bundle->serviceClass) {
            reply["services"].append(Json::UInt64(entry.first));
        }
    }
    return reply;
}

void serveIokit(int fd, int stopFd, const Json::Value &first) {
    // A connection waits for its calls as long as its process keeps it.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    const ucred peer = peerOf(fd);
    const std::string call = first["call"].asString();
    Kernel &k = kernel();
    if (call == "open") {
        IOService *service = nullptr;
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            auto found = k.services.find(first["service"].asUInt64());
            if (found != k.services.end()) {
                service = found->second.service;
            }
        }
        if (service == nullptr) {
            macsim::writeFrame(fd, withResult(kIOReturnNotFound));
            return;
        }
        // The task is whoever is at the other end of the socket.
        auto task = std::make_shared<macsim::kernel::Task>(peer.uid);
        std::unique_ptr<macsim::kernel::Connection> opened;
        const IOReturn result =
            macsim::kernel::Connection::open(service, *task, first["type"].asUInt(), &opened);
        if (result != kIOReturnSuccess) {
            macsim::writeFrame(fd, withResult(result));
            return;
        }
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            id = k.nextConnection++;
            k.connections[id] = Kernel::Open{task, std::move(opened), peer.pid};
        }
        Json::Value reply = withResult(kIOReturnSuccess);
        reply["connection"] = Json::UInt64(id);
        if (!macsim::writeFrame(fd, reply)) {
            std::lock_guard<std::mutex> lock(k.mutex);
            k.connections.erase(id);
        }
        serveConnection(fd, stopFd, id, true);
        return;
    }
    if (call == "join") {
        const uint64_t id = first["connection"].asUInt64();
        bool allowed = false;
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            auto found = k.connections.find(id);
            // Only the process that opened the connection calls on it.
            allowed = found != k.connections.end() && found->second.pid == peer.pid;
        }
        if (!macsim::writeFrame(fd,
                                withResult(allowed ? kIOReturnSuccess : kIOReturnBadArgument)) ||
            !allowed) {
            return;
        }
        serveConnection(fd, stopFd, id, false);
        return;
    }
    macsim::writeFrame(fd, withResult(kIOReturnBadArgument));
}

} // namespace macsimd
