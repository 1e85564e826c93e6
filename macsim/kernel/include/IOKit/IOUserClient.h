#pragma once

#include <IOKit/IOService.h>

class IOMemoryDescriptor;

// A process as the kernel sees it; the simulated platform gives each a uid.
typedef struct task *task_t;

// The arguments of one external method call. A structure of more than 4096
// bytes travels as a descriptor (structureInputDescriptor /
// structureOutputDescriptor), a smaller one inline.
struct IOExternalMethodArguments {
    UInt32 version;
    UInt32 selector;
    const UInt64 *scalarInput;
    UInt32 scalarInputCount;
    const void *structureInput;
    UInt32 structureInputSize;
    IOMemoryDescriptor *structureInputDescriptor;
    UInt64 *scalarOutput;
    UInt32 scalarOutputCount;
    void *structureOutput;
    UInt32 structureOutputSize;
    IOMemoryDescriptor *structureOutputDescriptor;
    UInt32 structureOutputDescriptorSize;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject *target, void *reference,
                                           IOExternalMethodArguments *arguments);

// What one selector expects; a size of kIOUCVariableStructureSize takes any.
struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    UInt32 checkScalarInputCount;
    UInt32 checkStructureInputSize;
    UInt32 checkScalarOutputCount;
    UInt32 checkStructureOutputSize;
};

constexpr UInt32 kIOUCVariableStructureSize = 0xFFFFFFFF;

// The privilege clientHasPrivilege checks: an administrator (root) task.
#define kIOClientPrivilegeAdministrator "root"

// The kernel side of one connection a task opened on a service. The platform
// creates it (the service's "IOUserClientClass"), initialises it with the
// task, attaches and starts it on the service, then delivers the task's calls
// to externalMethod, possibly from several threads at once.
class IOUserClient : public IOService {
public:
    using IOService::init;
    virtual bool initWithTask(task_t owningTask, void *securityID, UInt32 type,
                              OSDictionary *properties);

    // Checks the call against `dispatch` (counts, sizes, inline or descriptor)
    // and calls its function with `target` and `reference`: a mismatch is
    // refused with kIOReturnBadArgument, a missing dispatch entry with
    // kIOReturnUnsupported.
    virtual IOReturn externalMethod(UInt32 selector, IOExternalMethodArguments *arguments,
                                    IOExternalMethodDispatch *dispatch = nullptr,
                                    OSObject *target = nullptr, void *reference = nullptr);

    // The task closed its connection; the base answers kIOReturnUnsupported.
    virtual IOReturn clientClose();
    // The task died without closing; the base calls clientClose().
    virtual IOReturn clientDied();

    // kIOReturnSuccess when the task (given as its security token) holds the
    // privilege, else kIOReturnNotPrivileged. The simulated machine counts uid 0
    // and the uid of its own owner as administrators.
    static IOReturn clientHasPrivilege(void *securityToken, const char *privilegeName);

protected:
    task_t getOwningTask() const { return m_owningTask; }

private:
    task_t m_owningTask = nullptr;
};
