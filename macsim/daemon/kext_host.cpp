// The kernel extensions macsimd hosts: kextload reads a bundle's property
// list, finds the module its identifier names among the linked ones and
// starts the services its personalities name in the kernel stand-in; kextstat
// lists what runs, and the IOKit calls of user space reach a driver's user
// client over the socket.
#include "macsim/daemon/sim_mac.h"
#include "macsim/daemon/storage_sim.h"

#include "macsim/host_root.h"
#include "macsim/kernel/user_client_connection.h"
#include "macsim/sim_link.h"

#include <mach/kmod.h>
#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace macsimd {

namespace {

// A module kextload started from a bundle: what kextstat shows of it.
struct Module {
    std::string identifier;
    std::string version;
    int index; // kextstat's index
};

// A service a module's personality started, findable by its class.
struct Loaded {
    std::string serviceClass;
    IOService *service;
};

// What a bundle's property list says: the identifier and version, and the
// personalities that start its services.
struct Personality {
    std::string serviceClass;
    std::string userClientClass;
};

struct BundleInfo {
    std::string identifier;
    std::string version;
    std::vector<Personality> personalities;
};

// Shared by kextload, kextstat and the IOKit sockets; the mutex guards every member, and service
// and connection ids both start at 1.
struct Kernel {
    std::mutex mutex;
    std::vector<Module> modules;
    std::map<uint64_t, Loaded> services; // by service id
    uint64_t nextService = 1;
    // Grows by one per loaded module; kextstat also prints the index inside the UUID.
    int nextIndex = 171;
    // An open user-client connection: the task it runs as, the connection itself, and the pid of
    // the only process allowed to call on it.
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

// Empty for a missing dictionary, a missing key or a value that is not a string; the text is taken
// by the length the plist gives.
std::string stringOf(plist_t dict, const char *key) {
    plist_t node = dict != nullptr ? plist_dict_get_item(dict, key) : nullptr;
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::string();
    }
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    return text != nullptr ? std::string(text, length) : std::string();
}

// Reads the bundle's property list. False when it is missing, unreadable or
// names no identifier; a personality is kept when it names its class and is
// matched on the platform's resources, the one provider this kernel has.
bool readBundle(const std::string &path, BundleInfo &info) {
    // The bundle path is mapped through hostPath before reading.
    std::ifstream in(macsim::hostPath(path + "/Contents/Info.plist"), std::ios::binary);
    if (!in) {
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file, or one over 1 MiB, is refused before parsing.
    if (text.empty() || text.size() > (1u << 20)) {
        return false;
    }
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    // A list that fails to parse leaves root null.
    if (root == nullptr) {
        return false;
    }
    bool ok = plist_get_node_type(root) == PLIST_DICT;
    if (ok) {
        info.identifier = stringOf(root, "CFBundleIdentifier");
        info.version = stringOf(root, "CFBundleVersion");
        ok = !info.identifier.empty();
    }
    // A list that is not a dictionary, or that has no identifier, skips the personalities.
    plist_t personalities = ok ? plist_dict_get_item(root, "IOKitPersonalities") : nullptr;
    if (personalities != nullptr && plist_get_node_type(personalities) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(personalities, &it);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(personalities, it, &key, &value);
            // Iteration ends when no value comes back; each returned key is freed, including the
            // last one.
            if (value == nullptr) {
                std::free(key);
                break;
            }
            std::free(key);
            if (plist_get_node_type(value) != PLIST_DICT) {
                continue;
            }
            Personality personality;
            personality.serviceClass = stringOf(value, "IOClass");
            personality.userClientClass = stringOf(value, "IOUserClientClass");
            const std::string owner = stringOf(value, "CFBundleIdentifier");
            // Kept when it names an IOClass, matches on IOResources, and names either no bundle or
            // this one; a personality owned by another bundle is ignored.
            if (!personality.serviceClass.empty() &&
                stringOf(value, "IOProviderClass") == "IOResources" &&
                (owner.empty() || owner == info.identifier)) {
                info.personalities.push_back(personality);
            }
        }
        std::free(it);
    }
    // The tree is freed on every path after a successful parse, including a refused list.
    plist_free(root);
    return ok;
}

Json::Value withResult(int result) {
    Json::Value reply(Json::objectValue);
    reply["result"] = result;
    return reply;
}

// Zero-initialized, so fields the query does not fill read as 0.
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
        // A failed poll or a readable stopFd ends the connection; otherwise readFrame decides
        // whether the socket still delivers a frame.
        if (n <= 0 || fds[1].revents != 0) {
            return false;
        }
        return macsim::readFrame(fd, request);
    }
}

// One socket's room for the structures of its calls, kept from call to call.
// The output room is zero wherever the previous call did not write, so only
// what a call wrote needs clearing before the next.
struct CallBuffers {
    std::vector<char> in;
    std::vector<char> out;
    size_t dirty = 0; // out[0, dirty) may hold an earlier call's bytes
};

bool callMethod(int fd, macsim::kernel::Connection &connection, const Json::Value &request,
                CallBuffers &buffers) {
    // Sizes come from the request, and the input bytes follow the frame on the socket.
    const size_t inSize = request["structIn"].asUInt64();
    const size_t outSize = request["structOut"].asUInt64();
    // At most 16 output scalars are offered, whatever the request asks for.
    const uint32_t scalarRoom = std::min(request["scalarOut"].asUInt(), 16u);
    const size_t kLimit = 16u << 20;
    // Either size over 16 MiB ends the connection without a reply.
    if (inSize > kLimit || outSize > kLimit) {
        return false;
    }
    // Buffers only grow, so a socket's largest call sets their size.
    if (buffers.in.size() < inSize) {
        buffers.in.resize(inSize);
    }
    if (inSize > 0 && !macsim::readBytes(fd, buffers.in.data(), inSize)) {
        return false;
    }
    std::vector<UInt64> scalars;
    for (const Json::Value &scalar : request["scalars"]) {
        scalars.push_back(scalar.asUInt64());
    }
    std::vector<UInt64> scalarOut(scalarRoom);
    UInt32 scalarCount = scalarRoom;
    // Clears what the previous call wrote before any growth, and resize zero-fills the new part,
    // so the whole output room is zero when the kernel runs; after a call that wrote 100 bytes,
    // the next clears those 100 even if it asks for 40.
    std::fill_n(buffers.out.begin(), std::min(buffers.dirty, buffers.out.size()), '\0');
    buffers.dirty = 0;
    if (buffers.out.size() < outSize) {
        buffers.out.resize(outSize);
    }
    size_t outLength = outSize;
    size_t written = 0;
    // Without structOutGiven the kernel gets no length pointer, and outLength stays at outSize.
    const bool outGiven = request["structOutGiven"].asBool();
    const IOReturn result = connection.call(
        request["selector"].asUInt(), scalars, inSize > 0 ? buffers.in.data() : nullptr, inSize,
        scalarOut.data(), &scalarCount, outSize > 0 ? buffers.out.data() : nullptr,
        outGiven ? &outLength : nullptr, &written);
    // Bounded by outSize, so a written count larger than the room cannot widen what is sent or
    // cleared later.
    buffers.dirty = std::min(written, outSize);
    Json::Value reply = withResult(result);
    reply["scalars"] = Json::arrayValue;
    // Both the count the kernel reports and the room offered bound the scalars returned.
    for (UInt32 i = 0; i < scalarCount && i < scalarRoom; ++i) {
        reply["scalars"].append(Json::UInt64(scalarOut[i]));
    }
    outLength = std::min(outLength, outSize);
    // Only what the kernel wrote travels, and no more than it reported; the
    // caller's own bytes stand for the rest, as they would in its memory.
    const size_t sent = std::min(buffers.dirty, outLength);
    if (outGiven) {
        reply["structOut"] = Json::UInt64(outLength);
    }
    // With 40 bytes of room, a kernel that writes 10 and reports 30 gives sent 10 and structOut
    // 30.
    reply["sent"] = Json::UInt64(sent);
    // A failed write of the reply or of the bytes returns false, which ends the connection.
    return macsim::writeFrame(fd, reply) &&
           (sent == 0 || macsim::writeBytes(fd, buffers.out.data(), sent));
}

// The owner is the socket that opened the connection; joined sockets may only call methods, and
// close from them, any other call, a failed method or a stop ends the loop.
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
        // Shared pointers are copied out, so the calls below run without the kernel mutex and keep
        // the objects alive after the entry is erased.
        connection = found->second.connection;
        task = found->second.task;
    }
    bool closed = false;
    CallBuffers buffers;
    Json::Value request;
    while (nextRequest(fd, stopFd, request)) {
        const std::string call = request["call"].asString();
        if (call == "method") {
            if (!callMethod(fd, *connection, request, buffers)) {
                break;
            }
        } else if (call == "close" && owner) {
            closed = true;
            // Only the owner closes; the result of close is sent, and the loop ends.
            macsim::writeFrame(fd, withResult(connection->close()));
            break;
        } else {
            break;
        }
    }
    // A joined socket leaves the connection and its task to the owner.
    if (!owner) {
        return;
    }
    {
        Kernel &k = kernel();
        std::lock_guard<std::mutex> lock(k.mutex);
        // The entry is removed first, so a later join is refused.
        k.connections.erase(id);
    }
    if (!closed) {
        // The process went away with the connection open.
        task->kill();
    }
}

} // namespace

// Loads one bundle by absolute path; the whole load runs under the kernel mutex, so other users of
// that mutex see either none of the load or all of it.
ToolResult kextload(SimMac &, const std::vector<std::string> &args, bool &) {
    if (args.size() != 1) {
        return failWith("usage: kextload <bundle>\n", 64);
    }
    const std::string path = args[0];
    BundleInfo info;
    // A relative path, or a bundle without a readable list naming an identifier, fails before the
    // kernel is touched.
    if (path.empty() || path.front() != '/' || !readBundle(path, info)) {
        return failWith("Can't create " + path + ".\n", 71);
    }
    const std::string failed = "Failed to load " + path +
                               " - (libkern/kext) validation failure (plist/executable); check "
                               "the system/kernel logs for errors or try kextutil(8).\n";
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const Module &module : k.modules) {
        // A second load of the same identifier succeeds without doing anything.
        if (module.identifier == info.identifier) {
            return ToolResult();
        }
    }
    // The code of the module is what the bundle's identifier names.
    kmod_info_t *record = macsim::kernel::findModule(info.identifier.c_str());
    // The bundle's version must equal the linked module's version exactly.
    if (record == nullptr || info.version != record->version) {
        return failWith("(kernel) Kext " + info.identifier +
                            " has no module of that identifier and version.\n" + failed,
                        27);
    }
    // A bundle whose personalities all failed the filter in readBundle is refused before its start
    // routine runs.
    if (info.personalities.empty()) {
        return failWith("(kernel) Kext " + info.identifier +
                            " has no IOKit personality that starts a service.\n" + failed,
                        27);
    }
    // A module without a start routine counts as started.
    if (record->start != nullptr && record->start(record, nullptr) != KERN_SUCCESS) {
        return failWith("(kernel) Kext " + info.identifier +
                            " start failed (result 0xdc008017).\nFailed to load " + path + "\n",
                        27);
    }
    std::vector<Loaded> started;
    // Drivers start in personality order; if one fails, those already started are unloaded and the
    // module's stop routine runs, so nothing is left registered.
    for (const Personality &personality : info.personalities) {
        IOService *service = macsim::kernel::loadDriver(
            personality.serviceClass.c_str(),
            personality.userClientClass.empty() ? nullptr : personality.userClientClass.c_str());
        if (service == nullptr) {
            for (const Loaded &loaded : started) {
                macsim::kernel::unloadDriver(loaded.service);
            }
            if (record->stop != nullptr) {
                record->stop(record, nullptr);
            }
            return failWith("(kernel) Kext " + info.identifier +
                                " start failed (result 0xdc008017).\nFailed to load " + path + "\n",
                            27);
        }
        started.push_back(Loaded{personality.serviceClass, service});
    }
    // Services get ids only after every driver has started, so a failed load never shows up in
    // matching.
    for (const Loaded &loaded : started) {
        k.services[k.nextService++] = loaded;
    }
    k.modules.push_back(Module{info.identifier, info.version, k.nextIndex++});
    return ToolResult();
}

ToolResult kextstat(SimMac &, const std::vector<std::string> &, bool &) {
    ToolResult result;
    // The header and first line are fixed; each loaded module follows in load order.
    result.out = "Index Refs Address            Size       Wired      Name (Version) UUID "
                 "<Linked Against>\n"
                 "    1  132 0                  0          0          com.apple.kpi.bsd "
                 "(23.2.0) 4A1E8F9C-0000-3000-A000-000000000001\n";
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const Module &module : k.modules) {
        char line[512];
        // The index fills both the first column and the last four digits of the UUID, so index 172
        // ends the UUID in 0172.
        std::snprintf(line, sizeof line,
                      "  %3d    0 0xffffff7f8a5e1000 0x8000     0x8000     %s (%s) "
                      "5D3C1B2A-0000-3000-A000-00000000%04d <8 6 5 3 1>\n",
                      module.index, module.identifier.c_str(), module.version.c_str(),
                      module.index);
        result.out += line;
    }
    return result;
}

Json::Value iokitMatch(const Json::Value &request) {
    Json::Value reply = withResult(kIOReturnSuccess);
    reply["services"] = Json::arrayValue;
    Kernel &k = kernel();
    std::lock_guard<std::mutex> lock(k.mutex);
    // Classes must match exactly; ids come back in ascending order because the map is ordered, and
    // no match is still a success with an empty list.
    for (const auto &entry : k.services) {
        if (request["class"].asString() == entry.second.serviceClass) {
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
    // Read once: the uid gives the task of an open, and the pid gives the owner that a join must
    // match.
    const ucred peer = peerOf(fd);
    const std::string call = first["call"].asString();
    Kernel &k = kernel();
    if (call == "open") {
        // The service pointer is taken under the lock, and the lock is dropped before the
        // connection opens.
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
            // The unique connection becomes shared, so serveConnection can keep its own copy after
            // the entry is erased.
            k.connections[id] = Kernel::Open{task, std::move(opened), peer.pid};
        }
        Json::Value reply = withResult(kIOReturnSuccess);
        reply["connection"] = Json::UInt64(id);
        // If the reply cannot be written the entry is dropped, and serveConnection then finds no
        // entry and returns at once.
        if (!macsim::writeFrame(fd, reply)) {
            std::lock_guard<std::mutex> lock(k.mutex);
            k.connections.erase(id);
        }
        // This socket is the owner, so when it ends the connection is erased and, unless it was
        // closed, the task is killed.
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
        // A refusal is sent as well; only an allowed join goes on to serve calls.
        if (!macsim::writeFrame(fd,
                                withResult(allowed ? kIOReturnSuccess : kIOReturnBadArgument)) ||
            !allowed) {
            return;
        }
        serveConnection(fd, stopFd, id, false);
        return;
    }
    // Any first call other than open or join is refused.
    macsim::writeFrame(fd, withResult(kIOReturnBadArgument));
}

} // namespace macsimd
