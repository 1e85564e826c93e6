/*
 * Bridges the simulated Mac's events into this process and sends a test's injections to macsimd.
 * startSimEventBridge opens one long-lived subscription connection, guarded by g_bridgeMutex and
 * g_bridgeRunning so that at most one subscription is active at a time. The detached listen thread
 * turns each "notify" frame into notify_post and each "power" frame into postPowerMessage, and
 * clears the flag when the connection ends so that a later start can subscribe again. Every other
 * function sends one "call" request through simRequest on a fresh connection.
 */
#include "macsim/sim_events.h"

#include "macsim/notify.h"
#include "macsim/power_events.h"
#include "macsim/sim_link.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace macsim {
namespace {

// Held while g_bridgeRunning is read or written; startSimEventBridge keeps it across the whole
// connect-and-subscribe, so two callers cannot both open a subscription.
std::mutex g_bridgeMutex;
// True from a confirmed subscription until listen's connection ends, after which
// startSimEventBridge may subscribe anew.
bool g_bridgeRunning = false;

// A connection to macsimd that stays open; -1 when none can be made or the
// peer is not root or ourselves.
int connectToSim() {
    const std::string path = simSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Uses >= because sun_path also needs room for the terminating NUL copied below.
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    // The peer's uid is checked right after connecting, so a socket at the path owned by any other
    // user is dropped before anything is sent to it.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != 0 && peer.uid != ::getuid())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads what macsimd passes on until it goes away; blocked in a read between
// events, so an idle process spends nothing here.
void listen(int fd) {
    Json::Value message;
    // readFrame blocks with no deadline and returns false when macsimd closes the socket or sends
    // an oversized or non-object frame, which ends the loop. Frames of any other kind are ignored.
    while (readFrame(fd, message)) {
        const std::string kind = message["kind"].asString();
        if (kind == "notify") {
            notify_post(message["name"].asString().c_str());
        } else if (kind == "power") {
            postPowerMessage(message["message"].asUInt());
        }
    }
    ::close(fd);
    // Cleared only after the close and under the mutex, so a concurrent start either sees the
    // bridge running or opens a fresh connection.
    std::lock_guard<std::mutex> lock(g_bridgeMutex);
    g_bridgeRunning = false;
}

bool call(Json::Value request, Json::Value &reply, std::string &error) {
    // Every helper below goes through here, so they all share the "op": "call" envelope.
    request["op"] = "call";
    if (!simRequest(request, reply, error)) {
        return false;
    }
    // A reply fails in two ways: it has an "errno" member, or its "result" is not 0. A missing
    // result reads as 0 and passes. Without a "message", the error names the call, e.g. "macsimd
    // refused sim_event".
    if (reply.isMember("errno") || reply["result"].asInt() != 0) {
        error = reply.isMember("message") ? reply["message"].asString()
                                          : "macsimd refused " + request["call"].asString();
        return false;
    }
    return true;
}

} // namespace

void startSimEventBridge() {
    std::lock_guard<std::mutex> lock(g_bridgeMutex);
    if (g_bridgeRunning) {
        return;
    }
    struct stat info {};
    // Only a socket file at the path counts as a simulated Mac. Without one the bridge stays off
    // and a later call can still start it.
    if (::stat(simSocketPath().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return;
    }
    const int fd = connectToSim();
    if (fd < 0) {
        return;
    }
    Json::Value request;
    request["op"] = "events";
    Json::Value reply;
    // The first frame confirms the subscription, so an event injected after
    // this returns is not missed.
    if (!writeFrame(fd, request) || !readFrame(fd, reply) || !reply["listening"].asBool()) {
        ::close(fd);
        return;
    }
    // Set before the thread exists and while the mutex is held, so listen's clearing of the flag
    // cannot come first.
    g_bridgeRunning = true;
    // The thread owns fd and closes it itself; nothing joins it.
    std::thread(listen, fd).detach();
}

bool simPowerSource(std::string &type) {
    Json::Value request;
    request["call"] = "IOPSCopyPowerSourcesInfo";
    Json::Value reply;
    std::string error;
    // The error text is dropped; the caller learns only that macsimd could not be asked.
    if (!call(request, reply, error)) {
        return false;
    }
    // An absent "source" yields "", the same as a Mac with no power source.
    type = reply["source"].asString();
    return true;
}

bool injectSimEvent(const std::string &event, std::string &error) {
    Json::Value request;
    request["call"] = "sim_event";
    request["path"] = event;
    request["event"] = event;
    Json::Value reply;
    return call(request, reply, error);
}

bool injectSimNotification(const std::string &name, std::string &error) {
    Json::Value request;
    request["call"] = "sim_notify";
    request["path"] = name;
    request["name"] = name;
    Json::Value reply;
    return call(request, reply, error);
}

bool injectSimPowerMessage(uint32_t message, std::string &error) {
    Json::Value request;
    request["call"] = "sim_power_message";
    request["message"] = message;
    Json::Value reply;
    return call(request, reply, error);
}

bool setSimPowerSource(const std::string &type, std::string &error) {
    Json::Value request;
    request["call"] = "sim_set_power_source";
    request["path"] = type;
    request["source"] = type;
    Json::Value reply;
    return call(request, reply, error);
}

bool simEventListeners(int &count, std::string &error) {
    Json::Value request;
    request["call"] = "sim_event_listeners";
    Json::Value reply;
    if (!call(request, reply, error)) {
        return false;
    }
    // An absent "listeners" member reads as 0.
    count = reply["listeners"].asInt();
    return true;
}

bool readSimPowerRecord(Json::Value &record, std::string &error) {
    Json::Value request;
    request["call"] = "sim_power_record";
    Json::Value reply;
    if (!call(request, reply, error)) {
        return false;
    }
    record = reply["record"];
    return true;
}

} // namespace macsim
