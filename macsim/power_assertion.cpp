/*
 * Holds this process's power assertions in a mutex-guarded vector, oldest first, along with
 * counters that make the next creates or releases fail. Create and release update the vector under
 * the lock, then unlock and report the change to the simulated Mac through simRequest. The reply
 * and any error are ignored, so the in-memory list stands whatever the Mac answers. The macsim
 * functions let tests read the list, inject failures and reset.
 */
#include "macsim/power_assertion.h"

#include "macsim/sim_link.h"

#include <mutex>
#include <unistd.h>

namespace {

// The simulated Mac keeps a record of the assertions its processes hold;
// without one running only this process's list exists.
void recordWithSim(const char *call, IOPMAssertionID id, const std::string &type,
                   const std::string &name) {
    Json::Value request;
    request["op"] = "call";
    request["call"] = call;
    // The type is sent both as path and as type.
    request["path"] = type;
    request["pid"] = static_cast<int>(::getpid());
    request["id"] = id;
    request["type"] = type;
    request["name"] = name;
    Json::Value reply;
    std::string error;
    macsim::simRequest(request, reply, error);
}

struct State {
    std::mutex mutex;
    std::vector<macsim::PowerAssertion> held;
    IOPMAssertionID nextId = 1;
    int failCreates = 0;
    int failReleases = 0;
};

State &state() {
    static State instance;
    return instance;
}

} // namespace

IOReturn IOPMAssertionCreateWithName(const char *type, IOPMAssertionLevel level, const char *name,
                                     IOPMAssertionID *id) {
    if (type == nullptr || name == nullptr || id == nullptr)
        return kIOReturnBadArgument;
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Each injected failure uses up one call and creates nothing. For example,
    // failPowerAssertionCreates(2) fails the next two creates, and the third succeeds.
    if (s.failCreates > 0) {
        --s.failCreates;
        return kIOReturnError;
    }
    macsim::PowerAssertion assertion;
    assertion.id = s.nextId++;
    // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so no assertion is given id 0.
    if (s.nextId == 0)
        s.nextId = 1;
    assertion.type = type;
    assertion.level = level;
    assertion.name = name;
    s.held.push_back(assertion);
    *id = assertion.id;
    // Unlocked before the Mac is told, so the request does not hold the mutex against other calls.
    lock.unlock();
    recordWithSim("IOPMAssertionCreateWithName", assertion.id, assertion.type, assertion.name);
    return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID id) {
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // An injected failure keeps any matching assertion held, and it applies to unknown ids too.
    if (s.failReleases > 0) {
        --s.failReleases;
        return kIOReturnError;
    }
    for (auto it = s.held.begin(); it != s.held.end(); ++it) {
        if (it->id == id) {
            // Copied because erase invalidates the iterator and the record is still needed for the
            // report.
            const macsim::PowerAssertion released = *it;
            s.held.erase(it);
            lock.unlock();
            recordWithSim("IOPMAssertionRelease", released.id, released.type, released.name);
            return kIOReturnSuccess;
        }
    }
    return kIOReturnNotFound;
}

namespace macsim {

std::vector<PowerAssertion> activePowerAssertions() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.held;
}

void failPowerAssertionCreates(int count) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failCreates = count;
}

void failPowerAssertionReleases(int count) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failReleases = count;
}

void resetPowerAssertions() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.held.clear();
    // nextId is not reset, so ids keep rising across resets.
    s.failCreates = 0;
    s.failReleases = 0;
}

} // namespace macsim
