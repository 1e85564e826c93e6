/*
 * Implements the IOService lifecycle for the simulated kernel. Each service keeps a private State,
 * guarded by its own mutex, that holds its provider link, its exclusive opener, its started,
 * inactive and published flags, and a map of retained properties. attach and detach add and remove
 * a reference on both ends of the link. registerService publishes block storage devices to the
 * StorageStack, and terminate undoes that, then stops the service and detaches it from its
 * provider. A process-wide set, edited through refuseTermination, makes terminate fail for chosen
 * objects.
 */
#include "macsim/kernel/kernel_hooks.h"
#include "macsim/kernel/storage_stack.h"

#include <IOKit/IOService.h>
#include <IOKit/storage/IOBlockStorageDevice.h>
#include <libkern/c++/OSString.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

// terminate checks this set while it holds the object's state mutex, so there this lock is taken
// inside that one.
std::mutex g_refusedMutex;
std::set<const IOService *> g_refused;

bool refused(const IOService *object) {
    std::lock_guard<std::mutex> lock(g_refusedMutex);
    return g_refused.count(object) != 0;
}

} // namespace

namespace macsim::kernel {

void refuseTermination(const IOService *object, bool refuse) {
    std::lock_guard<std::mutex> lock(g_refusedMutex);
    if (refuse) {
        g_refused.insert(object);
    } else {
        g_refused.erase(object);
    }
}

} // namespace macsim::kernel

// The mutex guards every field. Most methods copy what they need under the lock, then call retain,
// release, stop, detach or the storage stack only after dropping it.
struct IOService::State {
    mutable std::mutex mutex;
    IOService *provider = nullptr;
    const IOService *owner = nullptr;
    bool started = false;
    bool inactive = false;
    bool published = false;
    // Each value holds one reference, taken by setProperty and dropped on replace, on
    // removeProperty or in free.
    std::map<std::string, OSObject *> properties;
};

IOService::IOService() : m_state(new State) {}

IOService::~IOService() {
    delete m_state;
}

bool IOService::init(OSDictionary *) {
    return OSObject::init();
}

bool IOService::start(IOService *) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->started = true;
    return true;
}

void IOService::stop(IOService *) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->started = false;
}

// Fails on a null provider, when a provider is already set, or once the service is terminated. On
// success both this object and the provider gain a reference, which detach gives back.
bool IOService::attach(IOService *provider) {
    if (provider == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->provider != nullptr || m_state->inactive) {
            return false;
        }
        m_state->provider = provider;
    }
    // The link holds both ends.
    retain();
    provider->retain();
    return true;
}

// Only undoes a link to the provider that attach recorded; any other pointer, including null,
// changes nothing. This object is released last because that release may drop its final reference
// and free it.
void IOService::detach(IOService *provider) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (provider == nullptr || m_state->provider != provider) {
            return;
        }
        m_state->provider = nullptr;
    }
    provider->release();
    release();
}

// Open is exclusive. The first non-null client becomes owner and gets true; later calls return
// true only for that same client. For example, A opens (true), B opens (false), A opens again
// (true). Opens are not counted, so one close by the owner frees it.
bool IOService::open(IOService *forClient, IOOptionBits, void *) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (forClient == nullptr || m_state->inactive) {
        return false;
    }
    if (m_state->owner == nullptr) {
        m_state->owner = forClient;
    }
    return m_state->owner == forClient;
}

// A close by a client that is not the owner is ignored.
void IOService::close(IOService *forClient, IOOptionBits) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->owner == forClient) {
        m_state->owner = nullptr;
    }
}

// A null client asks whether anyone holds the service open.
bool IOService::isOpen(const IOService *forClient) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return forClient == nullptr ? m_state->owner != nullptr : m_state->owner == forClient;
}

// Succeeds once: a second call, or a call while refuseTermination holds this object, returns
// false. Under the lock it marks the object inactive, clears the opener and the published flag, so
// later attach, open and registerService calls fail; the teardown then runs unlocked.
bool IOService::terminate(IOOptionBits) {
    IOService *provider = nullptr;
    bool started = false;
    bool published = false;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->inactive || refused(this)) {
            return false;
        }
        m_state->inactive = true;
        m_state->owner = nullptr;
        provider = m_state->provider;
        started = m_state->started;
        published = m_state->published;
        m_state->published = false;
    }
    // This extra reference keeps the object alive through detach, which drops the reference held
    // by the provider link, until the teardown is done.
    retain();
    if (published) {
        // Only block storage devices are ever published to the storage stack, so other services
        // have nothing to unpublish.
        if (auto *device = OSDynamicCast(IOBlockStorageDevice, this)) {
            macsim::kernel::StorageStack::instance().unpublish(device);
        }
    }
    if (provider != nullptr) {
        // stop runs only if the service was started, and it runs before detach so the provider is
        // still linked while stopping.
        if (started) {
            stop(provider);
        }
        detach(provider);
    }
    release();
    return true;
}

bool IOService::terminateClient(IOService *client, IOOptionBits options) {
    return client != nullptr && client->terminate(options);
}

// Publishes at most once; repeated calls and calls after terminate do nothing.
void IOService::registerService(IOOptionBits) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->inactive || m_state->published) {
            return;
        }
        m_state->published = true;
    }
    if (auto *device = OSDynamicCast(IOBlockStorageDevice, this)) {
        macsim::kernel::StorageStack::instance().publish(device);
    }
}

IOService *IOService::getProvider() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->provider;
}

bool IOService::isInactive() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->inactive;
}

// The new value is retained before the swap and the old one released after the lock is dropped.
// Setting the same object again therefore nets zero: +1, then -1.
bool IOService::setProperty(const char *key, OSObject *value) {
    if (key == nullptr || value == nullptr) {
        return false;
    }
    value->retain();
    OSObject *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // operator[] creates a null slot for a new key, which is why old may be null.
        OSObject *&slot = m_state->properties[key];
        old = slot;
        slot = value;
    }
    if (old != nullptr) {
        old->release();
    }
    return true;
}

// The new OSString starts with one reference and the map takes its own, so this one is released
// whether or not the store succeeded.
bool IOService::setProperty(const char *key, const char *text) {
    OSString *value = OSString::withCString(text);
    if (value == nullptr) {
        return false;
    }
    const bool set = setProperty(key, value);
    value->release();
    return set;
}

// Returns the stored pointer without retaining it. A null key is looked up as the empty-string
// key.
OSObject *IOService::getProperty(const char *key) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto found = m_state->properties.find(key != nullptr ? key : "");
    return found == m_state->properties.end() ? nullptr : found->second;
}

void IOService::removeProperty(const char *key) {
    OSObject *old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto found = m_state->properties.find(key != nullptr ? key : "");
        if (found == m_state->properties.end()) {
            return;
        }
        old = found->second;
        m_state->properties.erase(found);
    }
    old->release();
}

// The map is swapped out under the lock and its values are released outside it, since a release
// may free an object and run its free.
void IOService::free() {
    std::map<std::string, OSObject *> properties;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        properties.swap(m_state->properties);
    }
    for (auto &entry : properties) {
        entry.second->release();
    }
    OSObject::free();
}

// Runs the completion's action on the calling thread; a null completion or action is ignored.
void IOStorage::complete(IOStorageCompletion *completion, IOReturn status, UInt64 actualByteCount) {
    if (completion != nullptr && completion->action != nullptr) {
        completion->action(completion->target, completion->parameter, status, actualByteCount);
    }
}

// These are the default device hooks: idling succeeds, and discard and unmap report unsupported
// unless a subclass overrides them.
IOReturn IOBlockStorageDevice::requestIdle() {
    return kIOReturnSuccess;
}

IOReturn IOBlockStorageDevice::doDiscard(UInt64, UInt64) {
    return kIOReturnUnsupported;
}

IOReturn IOBlockStorageDevice::doUnmap(IOBlockStorageDeviceExtent *, UInt32, UInt32) {
    return kIOReturnUnsupported;
}
