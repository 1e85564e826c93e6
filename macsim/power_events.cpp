/*
 * Simulates system-power registration and power-source queries around one mutex-guarded
 * PowerState. Registering creates a NotificationPort that owns a PowerSource holding the caller's
 * callback and refcon, and records the source under a new notifier handle. postPowerMessage gives
 * each live registration its own notification id, records it as pending, and delivers outside the
 * lock. IOAllowPowerChange moves a pending message into the allowed list. Power-source info comes
 * from a local override when one is set, and otherwise from the simulated Mac.
 */
#include "macsim/power_events.h"

#include "macsim/cf_object.h"
#include "macsim/sim_events.h"
#include "macsim/sim_link.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace {

using macsim::cf::asCF;

struct PowerSource;

// Messages nobody answers (wake, power-on) are forgotten after this many.
constexpr size_t kMaxPendingAnswers = 1024;

// root is the handle returned to the caller; the map key is the notifier handle.
struct Registration {
    io_connect_t root = 0;
    // Not owned: the source takes its registration out when it is freed.
    PowerSource *source = nullptr;
};

struct PowerState {
    std::mutex mutex;
    std::map<io_object_t, Registration> registrations;
    // Apart from the handles of the IOKit calls, which close through the
    // same IOServiceClose.
    io_object_t nextObject = macsim::kPowerObjectBase;
    intptr_t nextNotification = 1;
    // Maps a notification id to the message it carried, until IOAllowPowerChange answers it or the
    // entry is trimmed.
    std::map<intptr_t, uint32_t> pendingAnswers;
    std::vector<uint32_t> allowed;
    int failRegistrations = 0;
    // Unset means ask the simulated Mac, empty means no power-source info, and any other value is
    // the type reported.
    std::optional<std::string> localSource;
};

PowerState &powerState() {
    static PowerState state;
    return state;
}

struct PowerSource : macsim::cf::Source {
    // Clears its pointer from each registration so postPowerMessage skips it. The registration
    // itself stays until IODeregisterForSystemPower removes it.
    ~PowerSource() override {
        PowerState &state = powerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (auto &entry : state.registrations) {
            if (entry.second.source == this) {
                entry.second.source = nullptr;
            }
        }
    }
    void handle(const macsim::cf::Message &message) override {
        // The notification id reaches the callback as its void* argument, and the caller passes it
        // back to IOAllowPowerChange.
        callback(refcon, 0, message.power, reinterpret_cast<void *>(message.argument));
    }
    IOServiceInterestCallback callback = nullptr;
    void *refcon = nullptr;
};

struct NotificationPort : MacsimCF {
    ~NotificationPort() override { CFRelease(asCF(source)); }
    PowerSource *source = nullptr;
};

// What IOPSCopyPowerSourcesInfo hands out: the providing source's type.
struct PowerSnapshot : MacsimCF {
    explicit PowerSnapshot(std::string type) : providing(new macsim::cf::Text(std::move(type))) {}
    ~PowerSnapshot() override { CFRelease(asCF(providing)); }
    macsim::cf::Text *providing;
};

} // namespace

io_connect_t IORegisterForSystemPower(void *refcon, IONotificationPortRef *thePortRef,
                                      IOServiceInterestCallback callback, io_object_t *notifier) {
    if (thePortRef == nullptr || callback == nullptr || notifier == nullptr) {
        return 0;
    }
    PowerState &state = powerState();
    auto *port = new NotificationPort;
    port->source = new PowerSource;
    port->source->callback = callback;
    port->source->refcon = refcon;
    io_connect_t root = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // An injected failure uses up one count and registers nothing, which leaves root at 0.
        if (state.failRegistrations > 0) {
            --state.failRegistrations;
        } else {
            // From base b, the first registration gets root b and notifier b+1, and the next gets
            // b+2 and b+3.
            root = state.nextObject++;
            *notifier = state.nextObject++;
            state.registrations[*notifier] = Registration{root, port->source};
        }
    }
    if (root == 0) {
        // Freed without the lock, which the source's destructor takes.
        CFRelease(asCF(port));
        return 0;
    }
    *thePortRef = asCF(port);
    macsim::startSimEventBridge();
    return root;
}

IOReturn IODeregisterForSystemPower(io_object_t *notifier) {
    if (notifier == nullptr) {
        return kIOReturnBadArgument;
    }
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // An unknown notifier leaves *notifier unchanged. Nothing is freed here; the port and source
    // go with IONotificationPortDestroy.
    if (state.registrations.erase(*notifier) == 0) {
        return kIOReturnNotFound;
    }
    *notifier = 0;
    return kIOReturnSuccess;
}

CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
    // The source is returned without a retain.
    auto *port = static_cast<NotificationPort *>(notify);
    return port == nullptr ? nullptr : asCF(port->source);
}

void IONotificationPortDestroy(IONotificationPortRef notify) {
    CFRelease(asCF(notify));
}

// The connection argument is not checked. Each notification id can be answered once, since its
// entry is erased.
IOReturn IOAllowPowerChange(io_connect_t, intptr_t notificationID) {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto pending = state.pendingAnswers.find(notificationID);
    if (pending == state.pendingAnswers.end()) {
        return kIOReturnBadArgument;
    }
    state.allowed.push_back(pending->second);
    state.pendingAnswers.erase(pending);
    return kIOReturnSuccess;
}

CFTypeRef IOPSCopyPowerSourcesInfo() {
    std::string type;
    {
        PowerState &state = powerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.localSource) {
            if (state.localSource->empty()) {
                return nullptr;
            }
            type = *state.localSource;
        }
    }
    // With no override, the simulated Mac is asked. A failed query and an empty type both give
    // nullptr.
    if (type.empty() && !macsim::simPowerSource(type)) {
        return nullptr;
    }
    if (type.empty()) {
        return nullptr;
    }
    return asCF(new PowerSnapshot(type));
}

CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot) {
    // dynamic_cast gives nullptr for a CF object of any other kind.
    const auto *info = dynamic_cast<const PowerSnapshot *>(static_cast<const MacsimCF *>(snapshot));
    return info == nullptr ? nullptr : asCF(info->providing);
}

namespace macsim {

bool isPowerRootPort(io_connect_t connect) {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A range check only, so deregistered roots and notifier handles also pass.
    return connect >= kPowerObjectBase && connect < state.nextObject;
}

void postPowerMessage(uint32_t message) {
    // Each registration's copy carries its own notification id, which its
    // answer (IOAllowPowerChange) names.
    std::vector<std::pair<PowerSource *, cf::Message>> targets;
    {
        PowerState &state = powerState();
        std::lock_guard<std::mutex> lock(state.mutex);
        for (auto &entry : state.registrations) {
            PowerSource *source = entry.second.source;
            // A source whose tryRetain fails is skipped. Each source that succeeds is released by
            // the CFRelease after its delivery.
            if (source == nullptr || !source->tryRetain()) {
                continue;
            }
            cf::Message delivered;
            delivered.power = message;
            // Ids rise across all registrations: two registrations and two posts give ids 1 and 2,
            // then 3 and 4.
            delivered.argument = state.nextNotification++;
            state.pendingAnswers[delivered.argument] = message;
            // The map is ordered by id, so the smallest pending id is dropped first. Answering a
            // dropped id later gives kIOReturnBadArgument.
            while (state.pendingAnswers.size() > kMaxPendingAnswers) {
                state.pendingAnswers.erase(state.pendingAnswers.begin());
            }
            targets.emplace_back(source, delivered);
        }
    }
    for (const auto &target : targets) {
        target.first->deliver(target.second);
        CFRelease(asCF(target.first));
    }
}

void setLocalPowerSource(const std::string &type) {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.localSource = type;
}

void clearLocalPowerSource() {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.localSource.reset();
}

std::vector<uint32_t> allowedPowerChanges() {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Messages in the order they were allowed. Nothing here removes from this list.
    return state.allowed;
}

void failPowerRegistrations(int count) {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.failRegistrations = count;
}

int powerRegistrations() {
    PowerState &state = powerState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Counts registrations still in the map, including those whose source has been freed.
    return static_cast<int>(state.registrations.size());
}

} // namespace macsim
