#include "macsim/power_assertion.h"

#include <mutex>

namespace {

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
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failCreates > 0) {
        --s.failCreates;
        return kIOReturnError;
    }
    macsim::PowerAssertion assertion;
    assertion.id = s.nextId++;
    if (s.nextId == 0)
        s.nextId = 1;
    assertion.type = type;
    assertion.level = level;
    assertion.name = name;
    s.held.push_back(assertion);
    *id = assertion.id;
    return kIOReturnSuccess;
}

IOReturn IOPMAssertionRelease(IOPMAssertionID id) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failReleases > 0) {
        --s.failReleases;
        return kIOReturnError;
    }
    for (auto it = s.held.begin(); it != s.held.end(); ++it) {
        if (it->id == id) {
            s.held.erase(it);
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
    s.failCreates = 0;
    s.failReleases = 0;
}

} // namespace macsim
