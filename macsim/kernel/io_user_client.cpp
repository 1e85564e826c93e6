/*
 * Provides the user-client side of the simulated kernel. IOUserClient checks and dispatches
 * external methods, Task stands for a user process, and Connection ties one task to one user
 * client made for a service. Connection::open reads the service's IOUserClientClass property,
 * builds that class through the class table, then inits, attaches and starts the client. It keeps
 * a weak link in the task so Task::kill can send clientDied to each connection still alive. A
 * shared closed flag lets each connection reach clientClose or clientDied at most once. loadDriver
 * and unloadDriver build services under one process-wide root and tear them down.
 */
#include "macsim/kernel/storage_stack.h"
#include "macsim/kernel/task.h"
#include "macsim/kernel/user_client_connection.h"

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOUserClient.h>
#include <libkern/c++/OSString.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Structures larger than this travel by memory descriptor, not inline. As call shows, 4096 bytes
// go inline and 4097 go by descriptor.
constexpr size_t kInlineLimit = 4096;

// A fixed expected size is met only by an inline structure of exactly that size, while a variable
// size accepts either form. For example, expected 16 with a descriptor fails even if the
// descriptor holds 16 bytes.
bool sizeMatches(UInt32 expected, UInt32 inlineSize, const IOMemoryDescriptor *descriptor) {
    if (expected == kIOUCVariableStructureSize) {
        return true;
    }
    return descriptor == nullptr && inlineSize == expected;
}

} // namespace

bool IOUserClient::initWithTask(task_t owningTask, void *, UInt32, OSDictionary *properties) {
    if (!IOService::init(properties)) {
        return false;
    }
    m_owningTask = owningTask;
    return true;
}

// Rejects the call with kIOReturnBadArgument when a scalar count or structure size differs from
// the dispatch entry's check, where kIOUCVariableStructureSize means any. Otherwise it hands
// target, reference and arguments to the entry's function.
IOReturn IOUserClient::externalMethod(UInt32, IOExternalMethodArguments *arguments,
                                      IOExternalMethodDispatch *dispatch, OSObject *target,
                                      void *reference) {
    if (dispatch == nullptr || dispatch->function == nullptr) {
        return kIOReturnUnsupported;
    }
    if (arguments == nullptr || target == nullptr) {
        return kIOReturnBadArgument;
    }
    if ((dispatch->checkScalarInputCount != kIOUCVariableStructureSize &&
         arguments->scalarInputCount != dispatch->checkScalarInputCount) ||
        (dispatch->checkScalarOutputCount != kIOUCVariableStructureSize &&
         arguments->scalarOutputCount != dispatch->checkScalarOutputCount) ||
        !sizeMatches(dispatch->checkStructureInputSize, arguments->structureInputSize,
                     arguments->structureInputDescriptor) ||
        !sizeMatches(dispatch->checkStructureOutputSize, arguments->structureOutputSize,
                     arguments->structureOutputDescriptor)) {
        return kIOReturnBadArgument;
    }
    return dispatch->function(target, reference, arguments);
}

// The default close reports unsupported. clientDied forwards to clientClose, so a subclass that
// overrides clientClose handles both an explicit close and the death of its task.
IOReturn IOUserClient::clientClose() {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientDied() {
    return clientClose();
}

// Grants only the administrator privilege, and only when the token's task runs as uid 0 or as the
// uid of the hosting process.
IOReturn IOUserClient::clientHasPrivilege(void *securityToken, const char *privilegeName) {
    const auto *owner = static_cast<const task *>(securityToken);
    if (owner == nullptr || privilegeName == nullptr ||
        std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) != 0) {
        return kIOReturnNotPrivileged;
    }
    // The simulated machine runs as its owner, who stands in for root.
    return owner->uid == 0 || owner->uid == ::getuid() ? kIOReturnSuccess : kIOReturnNotPrivileged;
}

namespace macsim::kernel {

// Shared by the Connection and its task's weak list. The client reference goes when the last
// shared owner does, which during Task::kill can be after the Connection object itself.
struct Connection::State {
    IOUserClient *client = nullptr; // one reference, dropped with the state
    // Whichever of Connection::close or Task::kill exchanges this first calls the client; the
    // other sees true and skips the call.
    std::atomic<bool> closed{false};

    ~State() {
        if (client != nullptr) {
            client->release();
        }
    }
};

struct Task::State {
    task identity{};
    std::mutex mutex;
    bool dead = false;
    // The list is weak so the task never keeps a connection's state alive; kill locks each entry
    // to find those still existing.
    std::vector<std::weak_ptr<Connection::State>> connections;
};

namespace {

// Process ids are handed out from 1000 upward, one per Task, atomically so tasks can be made on
// any thread.
std::atomic<UInt32> g_nextPid{1000};

} // namespace

Task::Task(UInt32 uid) : m_state(std::make_shared<State>()) {
    m_state->identity.uid = uid;
    m_state->identity.pid = g_nextPid.fetch_add(1);
}

// Destroying a task kills it, so its open connections get clientDied.
Task::~Task() {
    kill();
}

UInt32 Task::uid() const {
    return m_state->identity.uid;
}

// The handle points into the task's shared state and is valid while that state exists.
task_t Task::handle() const {
    return &m_state->identity;
}

// Marks the task dead so Connection::open refuses it. Live connections are collected under the
// lock, and clientDied runs after the lock is released, so client code never runs with the task's
// mutex held.
void Task::kill() {
    std::vector<std::shared_ptr<Connection::State>> open;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->dead = true;
        for (auto &weak : m_state->connections) {
            if (auto connection = weak.lock()) {
                open.push_back(connection);
            }
        }
        m_state->connections.clear();
    }
    for (auto &connection : open) {
        if (!connection->closed.exchange(true)) {
            connection->client->clientDied();
        }
    }
}

// Returns kIOReturnError for a dead task. A service without an IOUserClientClass string, an
// inactive service, or a class that is not an IOUserClient give kIOReturnUnsupported. Each later
// failure undoes the steps already done, so an attached client is detached before its release.
IOReturn Connection::open(IOService *service, Task &owner, UInt32 type,
                          std::unique_ptr<Connection> *out) {
    if (service == nullptr || out == nullptr) {
        return kIOReturnBadArgument;
    }
    {
        std::lock_guard<std::mutex> lock(owner.m_state->mutex);
        if (owner.m_state->dead) {
            return kIOReturnError;
        }
    }
    const auto *className = OSDynamicCast(OSString, service->getProperty("IOUserClientClass"));
    if (className == nullptr || service->isInactive()) {
        return kIOReturnUnsupported;
    }
    OSObject *object = createObject(className->getCStringNoCopy());
    auto *client = OSDynamicCast(IOUserClient, object);
    if (client == nullptr) {
        if (object != nullptr) {
            object->release();
        }
        return kIOReturnUnsupported;
    }
    task_t handle = owner.handle();
    // The task handle goes in as both the owning task and the second, untyped argument.
    if (!client->initWithTask(handle, handle, type, nullptr)) {
        client->release();
        return kIOReturnNotPrivileged;
    }
    if (!client->attach(service)) {
        client->release();
        return kIOReturnError;
    }
    if (!client->start(service)) {
        client->detach(service);
        client->release();
        return kIOReturnError;
    }
    // The client's creating reference moves into the state, which releases it when the state is
    // destroyed.
    auto state = std::make_shared<State>();
    state->client = client;
    {
        std::lock_guard<std::mutex> lock(owner.m_state->mutex);
        owner.m_state->connections.push_back(state);
    }
    out->reset(new Connection(state));
    return kIOReturnSuccess;
}

Connection::Connection(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Connection::~Connection() {
    close();
}

IOUserClient *Connection::userClient() const {
    return m_state->client;
}

// Only the first close reaches clientClose; a later call, or a call after the task was killed,
// returns kIOReturnError. The client stays referenced until the state goes.
IOReturn Connection::close() {
    if (m_state->closed.exchange(true)) {
        return kIOReturnError;
    }
    return m_state->client->clientClose();
}

// Packs the caller's buffers into version 2 arguments: scalars always go inline, and each
// structure goes inline up to kInlineLimit and by memory descriptor above it. It then copies back
// the counts and sizes the method reported.
IOReturn Connection::call(UInt32 selector, const std::vector<UInt64> &scalarIn,
                          const void *structIn, size_t structInSize, UInt64 *scalarOut,
                          UInt32 *scalarOutCount, void *structOut, size_t *structOutSize,
                          size_t *structOutWritten) {
    if (m_state->closed.load()) {
        return kIOReturnError;
    }
    IOExternalMethodArguments arguments{};
    arguments.version = 2;
    arguments.selector = selector;
    arguments.scalarInput = scalarIn.data();
    arguments.scalarInputCount = static_cast<UInt32>(scalarIn.size());
    arguments.scalarOutput = scalarOut;
    // scalarOutCount is in/out: the room on entry, the count the method set on return.
    arguments.scalarOutputCount = scalarOutCount != nullptr ? *scalarOutCount : 0;

    IOMemoryDescriptor *input = nullptr;
    if (structIn != nullptr && structInSize > kInlineLimit) {
        input = IOMemoryDescriptor::withAddress(const_cast<void *>(structIn), structInSize,
                                                kIODirectionOut);
        if (input == nullptr) {
            return kIOReturnNoMemory;
        }
        arguments.structureInputDescriptor = input;
    } else if (structIn != nullptr) {
        arguments.structureInput = structIn;
        arguments.structureInputSize = static_cast<UInt32>(structInSize);
    }

    const size_t outSize = structOutSize != nullptr ? *structOutSize : 0;
    IOMemoryDescriptor *output = nullptr;
    // The output descriptor takes kIODirectionIn because data flows into the caller's buffer; the
    // input one takes kIODirectionOut.
    if (structOut != nullptr && outSize > kInlineLimit) {
        output = IOMemoryDescriptor::withAddress(structOut, outSize, kIODirectionIn);
        if (output == nullptr) {
            if (input != nullptr) {
                input->release();
            }
            return kIOReturnNoMemory;
        }
        arguments.structureOutputDescriptor = output;
        arguments.structureOutputDescriptorSize = static_cast<UInt32>(outSize);
    } else if (structOut != nullptr) {
        arguments.structureOutput = structOut;
        arguments.structureOutputSize = static_cast<UInt32>(outSize);
    }

    const IOReturn result = m_state->client->externalMethod(selector, &arguments);

    if (scalarOutCount != nullptr) {
        *scalarOutCount = arguments.scalarOutputCount;
    }
    if (structOutSize != nullptr) {
        // As the platform does: a method may report less than the room it was given.
        *structOutSize = output == nullptr
                             ? arguments.structureOutputSize
                             : std::min<size_t>(arguments.structureOutputDescriptorSize, outSize);
    }
    // Reports the bytes actually written, never more than the caller's room. Inline output uses
    // the reported size; a descriptor uses its writtenExtent, capped at outSize. For example, room
    // 8192 and an extent of 5000 give 5000.
    if (structOutWritten != nullptr) {
        *structOutWritten =
            output == nullptr
                ? (structOut != nullptr ? std::min<size_t>(arguments.structureOutputSize, outSize)
                                        : 0)
                : std::min<size_t>(output->writtenExtent(), outSize);
    }
    if (input != nullptr) {
        input->release();
    }
    if (output != nullptr) {
        output->release();
    }
    return result;
}

namespace {

// A bare IOService, made once, never started and kept for the life of the process, so loaded
// drivers have a provider to attach to.
IOService *platformRoot() {
    static IOService *root = [] {
        auto *service = OSTypeAlloc(IOService);
        service->init(nullptr);
        return service;
    }();
    return root;
}

} // namespace

// Builds, inits, attaches and starts a driver under the platform root. Each failure undoes the
// steps already done and returns null. The returned service carries the creating reference, which
// unloadDriver gives back.
IOService *loadDriver(const char *serviceClass, const char *userClientClass) {
    OSObject *object = createObject(serviceClass);
    auto *service = OSDynamicCast(IOService, object);
    if (service == nullptr) {
        if (object != nullptr) {
            object->release();
        }
        return nullptr;
    }
    if (!service->init(nullptr) || (userClientClass != nullptr &&
                                    !service->setProperty("IOUserClientClass", userClientClass))) {
        service->release();
        return nullptr;
    }
    IOService *root = platformRoot();
    if (!service->attach(root)) {
        service->release();
        return nullptr;
    }
    if (!service->start(root)) {
        service->detach(root);
        service->release();
        return nullptr;
    }
    return service;
}

// Terminates first, then waits until no storage I/O is in flight, so every job, which holds its
// own device reference, has finished before the loader's reference is dropped.
void unloadDriver(IOService *service) {
    if (service == nullptr) {
        return;
    }
    service->terminate(0);
    StorageStack::instance().waitIdle();
    service->release();
}

} // namespace macsim::kernel
