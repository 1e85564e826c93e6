/*
 * Keeps this process's notification registrations in one mutex-guarded map keyed by token.
 * notify_register_mach_port fills the map, notify_cancel empties it and notify_post scans it. A
 * post copies the matching port and token pairs under the lock and sends them only after releasing
 * it, so sendToPort never runs with the registry lock held. Registering also starts the simulated
 * Mac's event bridge.
 */
#include "macsim/notify.h"

#include "macsim/cf_object.h"
#include "macsim/sim_events.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Registration {
    std::string name;
    mach_port_t port = MACH_PORT_NULL;
};

struct Registry {
    std::mutex mutex;
    // By token, so a post reaches the registrations in the order they were made.
    std::map<int, Registration> registrations;
    // Tokens start at 1 and rise by one per registration, so the counter does not hand a cancelled
    // token out again.
    int nextToken = 1;
};

// A function-local static, so the registry is built on first use by whichever call comes first.
Registry &registry() {
    static Registry instance;
    return instance;
}

} // namespace

uint32_t notify_register_mach_port(const char *name, mach_port_t *notify_port, int flags,
                                   int *out_token) {
    // A null argument fails before any port is allocated or token taken.
    if (name == nullptr || notify_port == nullptr || out_token == nullptr) {
        return NOTIFY_STATUS_FAILED;
    }
    if (*name == '\0') {
        return NOTIFY_STATUS_INVALID_NAME;
    }
    // With NOTIFY_REUSE the caller's port must already exist and is shared. Otherwise a new port
    // is allocated and written back through notify_port, overwriting what it held.
    if ((flags & NOTIFY_REUSE) != 0) {
        if (!macsim::cf::portExists(*notify_port)) {
            return NOTIFY_STATUS_INVALID_PORT;
        }
    } else {
        *notify_port = macsim::cf::allocatePort();
    }
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        *out_token = r.nextToken++;
        // The same name may be registered any number of times; each registration gets its own
        // token and entry.
        r.registrations[*out_token] = Registration{name, *notify_port};
    }
    // What the simulated Mac posts reaches this process from now on.
    macsim::startSimEventBridge();
    return NOTIFY_STATUS_OK;
}

uint32_t notify_cancel(int token) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // erase returns 0 or 1 for a map, so an unknown or already cancelled token gives
    // NOTIFY_STATUS_INVALID_TOKEN.
    return r.registrations.erase(token) == 1 ? NOTIFY_STATUS_OK : NOTIFY_STATUS_INVALID_TOKEN;
}

uint32_t notify_post(const char *name) {
    if (name == nullptr || *name == '\0') {
        return NOTIFY_STATUS_INVALID_NAME;
    }
    std::vector<std::pair<mach_port_t, int>> targets;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Map order is token order. For example, with tokens 1 and 3 registered for "a", token 1's
        // port is sent to before token 3's.
        for (const auto &entry : r.registrations) {
            if (entry.second.name == name) {
                targets.emplace_back(entry.second.port, entry.first);
            }
        }
    }
    // Each message's id is the registration's token. A post that matches no registration still
    // returns OK.
    for (const auto &target : targets) {
        macsim::cf::sendToPort(target.first, target.second);
    }
    return NOTIFY_STATUS_OK;
}
