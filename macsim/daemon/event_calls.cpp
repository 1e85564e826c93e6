// macsimd as the Mac's login window and power management: injected system
// events go to every process that listens, the power source is part of the
// Mac's state, and the power assertions that processes hold are recorded.

#include "macsim/daemon/command_table.h"
#include "macsim/daemon/sim_mac.h"
#include "macsim/power_events.h"
#include "macsim/sim_link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace macsimd {
namespace {

// Notification names that the login-window events send as notify frames.
const char kLogoutNoReturn[] = "com.apple.system.loginwindow.logoutNoReturn";
const char kScreenLocked[] = "com.apple.sessionagent.screenIsLocked";
const char kShutdownInitiated[] = "com.apple.system.loginwindow.shutdownInitiated";
const char kRestartInitiated[] = "com.apple.system.loginwindow.restartinitiated";
const char kLogoutCancelled[] = "com.apple.system.loginwindow.logoutcancelled";
// A Mac without a power-source entry in its description is plugged in.
const char kDefaultPowerSource[] = kIOPMACPowerKey;
// Frames a listener that does not read may fall behind by.
const size_t kMaxQueuedFrames = 1024;

// Frames are JSON objects told apart by kind; the name is copied into the value, so a temporary
// string is enough.
Json::Value notifyFrame(const char *name) {
    Json::Value frame;
    frame["kind"] = "notify";
    frame["name"] = name;
    return frame;
}

Json::Value powerFrame(uint32_t message) {
    Json::Value frame;
    frame["kind"] = "power";
    frame["message"] = message;
    return frame;
}

// What the Mac sends, in order, for each named event.
std::vector<Json::Value> framesOf(const std::string &event) {
    // Names match exactly; an unknown one yields an empty list, which simEvent answers with
    // EINVAL.
    if (event == "screenLock") {
        return {notifyFrame(kScreenLocked)};
    }
    if (event == "logOff") {
        return {notifyFrame(kLogoutNoReturn)};
    }
    if (event == "logOffCancelled") {
        return {notifyFrame(kLogoutCancelled)};
    }
    // broadcast queues all of an event's frames to each listener in one pass under the lock, so a
    // listener receives them in this order.
    if (event == "sleep") {
        return {powerFrame(kIOMessageCanSystemSleep), powerFrame(kIOMessageSystemWillSleep)};
    }
    if (event == "wake") {
        return {powerFrame(kIOMessageSystemWillPowerOn), powerFrame(kIOMessageSystemHasPoweredOn)};
    }
    // Power-off and restart send the login-window notices before the power messages, and both
    // include the no-return logout.
    if (event == "powerOff") {
        return {notifyFrame(kShutdownInitiated), notifyFrame(kLogoutNoReturn),
                powerFrame(kIOMessageCanSystemPowerOff), powerFrame(kIOMessageSystemWillPowerOff)};
    }
    if (event == "restart") {
        return {notifyFrame(kRestartInitiated), notifyFrame(kLogoutNoReturn),
                powerFrame(kIOMessageSystemWillRestart)};
    }
    return {};
}

// Frames wait here between broadcast and serveEventStream; broadcast writes a byte to the pipe's
// write end to wake the stream's poll.
struct Listener {
    std::deque<Json::Value> frames;
    int wakePipe[2] = {-1, -1};
};

// Every open event stream; the mutex guards the list and every listener's frame queue.
struct Listeners {
    std::mutex mutex;
    std::list<std::shared_ptr<Listener>> all;
};

Listeners &listeners() {
    static Listeners instance;
    return instance;
}

// Returns how many listeners got the frames.
int broadcast(const std::vector<Json::Value> &frames) {
    Listeners &l = listeners();
    std::lock_guard<std::mutex> lock(l.mutex);
    // The lock covers queuing and the pipe write, and a stream leaves the list under the same lock
    // before closing its pipe, so no write reaches a closed descriptor.
    for (const auto &listener : l.all) {
        for (const Json::Value &frame : frames) {
            // Frames past the cap are dropped one at a time: with 1023 queued, a sleep event
            // queues only its first frame.
            if (listener->frames.size() < kMaxQueuedFrames) {
                listener->frames.push_back(frame);
            }
        }
        const char byte = 1;
        // The pipe is non-blocking, so a full pipe makes this write fail instead of stalling; the
        // bytes already in it still wake the stream.
        [[maybe_unused]] ssize_t ignored = ::write(listener->wakePipe[1], &byte, 1);
    }
    // Every registered listener counts, including one whose queue had no room.
    return static_cast<int>(l.all.size());
}

Json::Value delivered(int count) {
    Json::Value reply;
    reply["result"] = 0;
    reply["listeners"] = count;
    return reply;
}

Json::Value simEvent(SimMac &, const Json::Value &request, bool &) {
    const std::vector<Json::Value> frames = framesOf(request["event"].asString());
    // An unknown name is refused and quoted in the message; zero listeners is still a success.
    if (frames.empty()) {
        Json::Value reply = callError("EINVAL");
        reply["message"] = "unknown event \"" + request["event"].asString() + "\"";
        return reply;
    }
    return delivered(broadcast(frames));
}

Json::Value simNotify(SimMac &, const Json::Value &request, bool &) {
    const std::string name = request["name"].asString();
    // A missing name reads as empty and is refused.
    if (name.empty()) {
        return callError("EINVAL");
    }
    return delivered(broadcast({notifyFrame(name.c_str())}));
}

Json::Value simPowerMessage(SimMac &, const Json::Value &request, bool &) {
    // The number is not checked; a missing one becomes 0.
    return delivered(broadcast({powerFrame(request["message"].asUInt())}));
}

Json::Value eventListeners(SimMac &, const Json::Value &, bool &) {
    Listeners &l = listeners();
    std::lock_guard<std::mutex> lock(l.mutex);
    return delivered(static_cast<int>(l.all.size()));
}

Json::Value setPowerSource(SimMac &mac, const Json::Value &request, bool &changed) {
    // Any string is stored, and a missing one is stored as empty; the non-const access creates the
    // power object if needed.
    mac.description()["power"]["source"] = request["source"].asString();
    changed = true;
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

// Read through the const description, so that asking adds no member.
const Json::Value &powerState(const SimMac &mac) {
    return mac.description()["power"];
}

Json::Value powerSources(SimMac &mac, const Json::Value &, bool &) {
    const Json::Value &power = powerState(mac);
    Json::Value reply;
    reply["result"] = 0;
    // The default applies until a source is set.
    reply["source"] = power.isMember("source") ? power["source"].asString() : kDefaultPowerSource;
    return reply;
}

Json::Value assertionCreated(SimMac &mac, const Json::Value &request, bool &changed) {
    Json::Value &power = mac.description()["power"];
    Json::Value entry;
    // Only these four fields are kept; one absent from the request is stored as null.
    for (const char *key : {"pid", "id", "type", "name"}) {
        entry[key] = request[key];
    }
    power["assertions"].append(entry);
    // Releases never lower the counter: three creations and one release still read 3.
    power["created"] = power["created"].asUInt() + 1;
    changed = true;
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

Json::Value assertionReleased(SimMac &mac, const Json::Value &request, bool &changed) {
    Json::Value &assertions = mac.description()["power"]["assertions"];
    Json::Value kept(Json::arrayValue);
    // Every entry with the same pid and id is dropped, and a pair that matches nothing still
    // succeeds.
    for (const Json::Value &entry : assertions) {
        if (entry["pid"] != request["pid"] || entry["id"] != request["id"]) {
            kept.append(entry);
        }
    }
    assertions = kept;
    changed = true;
    Json::Value reply;
    reply["result"] = 0;
    return reply;
}

Json::Value powerRecord(SimMac &mac, const Json::Value &, bool &) {
    const Json::Value &power = powerState(mac);
    Json::Value reply;
    reply["result"] = 0;
    reply["record"]["assertions"] =
        power.isMember("assertions") ? power["assertions"] : Json::Value(Json::arrayValue);
    // A missing counter reads as 0 through the const null value.
    reply["record"]["created"] = power["created"].asUInt();
    return reply;
}

} // namespace

void registerEventCalls(CommandTable &table) {
    table.calls["sim_event"] = simEvent;
    table.calls["sim_notify"] = simNotify;
    table.calls["sim_power_message"] = simPowerMessage;
    table.calls["sim_event_listeners"] = eventListeners;
    table.calls["sim_set_power_source"] = setPowerSource;
    table.calls["IOPSCopyPowerSourcesInfo"] = powerSources;
    table.calls["IOPMAssertionCreateWithName"] = assertionCreated;
    table.calls["IOPMAssertionRelease"] = assertionReleased;
    table.calls["sim_power_record"] = powerRecord;
}

// Serves one listener for the socket's life: register, confirm, then forward queued frames on each
// wake until the socket stirs, stopFd turns readable or a write fails.
void serveEventStream(int fd, int stopFd) {
    auto listener = std::make_shared<Listener>();
    // Without a wake pipe the listener is never registered and the socket gets no reply.
    if (::pipe2(listener->wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    Listeners &l = listeners();
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.all.push_back(listener);
    }
    Json::Value confirm;
    confirm["listening"] = true;
    bool open = macsim::writeFrame(fd, confirm);
    while (open) {
        // The listener sends nothing after its request: anything readable on
        // its socket is the hang-up.
        pollfd fds[3] = {
            {fd, POLLIN | POLLRDHUP, 0}, {listener->wakePipe[0], POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            // Only an interrupted poll is retried; any other failure ends the stream.
            open = errno == EINTR;
            continue;
        }
        // Either one ends the stream, even with frames still queued.
        if (fds[0].revents != 0 || fds[2].revents != 0) {
            break;
        }
        char drain[64];
        // Reads until the non-blocking pipe is empty, so bytes from several broadcasts lead to a
        // single pass.
        while (::read(listener->wakePipe[0], drain, sizeof drain) > 0) {
        }
        std::deque<Json::Value> frames;
        {
            std::lock_guard<std::mutex> lock(l.mutex);
            // The swap takes the whole queue at once, so the socket writes below run without the
            // lock.
            frames.swap(listener->frames);
        }
        for (const Json::Value &frame : frames) {
            if (!macsim::writeFrame(fd, frame)) {
                open = false;
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(l.mutex);
        l.all.remove(listener);
    }
    ::close(listener->wakePipe[0]);
    ::close(listener->wakePipe[1]);
}

} // namespace macsimd
