#pragma once

// The user-space side of the simulated kernel's connections: processes (tasks
// with a uid), the connections they open on a service and their calls, as
// IOServiceOpen, IOConnectCallMethod and IOServiceClose do on a Mac; and the
// loading of a driver from its personality. For tests and the simulated Mac,
// never for driver code.

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

#include <cstddef>
#include <memory>
#include <vector>

class IOService;
class IOUserClient;
typedef struct task *task_t;

namespace macsim::kernel {

// A process. Its connections end with it: kill() (or the destructor) tells
// each one's user client that its task died.
class Task {
public:
    explicit Task(UInt32 uid);
    ~Task();
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    UInt32 uid() const;
    // What the kernel receives as the task (and its security token).
    task_t handle() const;
    void kill();

    struct State;

private:
    friend class Connection;
    std::shared_ptr<State> m_state;
};

class Connection {
public:
    // Creates the service's user-client class for the task, initialises it
    // with the task (a refusal is kIOReturnNotPrivileged), attaches and starts
    // it on the service (a failure is kIOReturnError).
    static IOReturn open(IOService *service, Task &task, UInt32 type,
                         std::unique_ptr<Connection> *out);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // One external method call. A structure of more than 4096 bytes goes as a
    // descriptor, a smaller one inline. `scalarOut` holds *scalarOutCount
    // values on the way in and what came back on the way out, `structOut`
    // *structOutSize bytes likewise: for a descriptor, the size the method
    // reported (its room unless it said less). `structOutWritten`, when given,
    // receives how far into `structOut` the method wrote (all of an inline
    // structure). kIOReturnError once the connection is closed or its task dead.
    IOReturn call(UInt32 selector, const std::vector<UInt64> &scalarIn, const void *structIn,
                  size_t structInSize, UInt64 *scalarOut, UInt32 *scalarOutCount, void *structOut,
                  size_t *structOutSize, size_t *structOutWritten = nullptr);

    // The task closes the connection (the user client's clientClose).
    IOReturn close();
    IOUserClient *userClient() const;

    struct State;

private:
    explicit Connection(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

// Instantiates the service class a personality names, records its user-client
// class, and attaches and starts it below the platform's root. Null when the
// class is unknown or the service does not start.
IOService *loadDriver(const char *serviceClass, const char *userClientClass);
// Terminates the service, waits until no block I/O is inside its devices, and
// drops the loader's reference.
void unloadDriver(IOService *service);

} // namespace macsim::kernel
