/*
 * Routes the daemon's numbered calls to the driver service. externalMethod picks the selector's
 * entry from gMethods; IOUserClient checks the argument counts and sizes against that entry and
 * calls the thunk, which casts the target back to this client and calls the matching member. Each
 * member except getVersion, openCall and closeCall first asks checkHeld whether start found the
 * provider and whether this connection holds it open, then forwards to the provider. So a client
 * must call openCall before the other methods. closeCall gives the service up, and clientClose and
 * clientDied call it too.
 */
#include "driver/com_norvane_halcyra_userclient_v2.h"

#include "driver/com_norvane_halcyra_main_v2.h"
#include "driver/user_client_interface.h"

#include <libkern/c++/OSString.h>

#include <libkern/libkern.h>

OSDefineMetaClassAndStructors(com_norvane_halcyra_userclient_v2, IOUserClient)

    using UserClient = com_norvane_halcyra_userclient_v2;

namespace {

// Turns the dispatch target back into this client; externalMethod supplies this connection as the
// target whenever the caller gave none.
UserClient *self(OSObject *target) {
    return OSDynamicCast(UserClient, target);
}

IOReturn gOpenCall(OSObject *target, void *, IOExternalMethodArguments *) {
    return self(target)->openCall();
}

IOReturn gCloseCall(OSObject *target, void *, IOExternalMethodArguments *) {
    return self(target)->closeCall();
}

// The table promises one scalar output for this selector, so scalarOutput[0] exists by the time
// the thunk runs.
IOReturn gGetCount(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getCount(&arguments->scalarOutput[0]);
}

// The structure output was checked to be exactly sizeof(DeviceInfoStruct), so the provider may
// fill the whole struct.
IOReturn gGetDeviceInfo(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getDeviceInfo(arguments->scalarInput[0],
                                       static_cast<DeviceInfoStruct *>(arguments->structureOutput));
}

IOReturn gRemove(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->remove(arguments->scalarInput[0]);
}

// The structure input was checked to be exactly sizeof(RegisterStruct_v2), so every field of reg
// lies inside the caller's data.
IOReturn gAdd(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->add(static_cast<const RegisterStruct_v2 *>(arguments->structureInput),
                             &arguments->scalarOutput[0]);
}

IOReturn gTest(OSObject *target, void *, IOExternalMethodArguments *) {
    return self(target)->test();
}

// Variable-size output may arrive without a descriptor, which getLog and the other descriptor
// methods reject as kIOReturnBadArgument.
IOReturn gGetLog(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getLog(arguments->structureOutputDescriptor);
}

IOReturn gGetRequestLog(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getRequestLog(arguments->structureOutputDescriptor);
}

IOReturn gGetVersion(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getVersion(static_cast<InfoVersionStruct *>(arguments->structureOutput));
}

IOReturn gSetBlocking(OSObject *target, void *, IOExternalMethodArguments *) {
    return self(target)->setBlocking();
}

IOReturn gGetBlocking(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getBlocking(&arguments->scalarOutput[0]);
}

IOReturn gPopRequests(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    UInt64 used = 0;
    // used counts the bytes of the descriptor that the provider filled, and stays 0 on any
    // failure.
    const IOReturn result = self(target)->popRequests(&arguments->scalarOutput[0],
                                                      arguments->structureOutputDescriptor, &used);
    // The caller learns where the batch ends instead of clearing and
    // searching its whole buffer.
    if (result == kIOReturnSuccess && arguments->structureOutputDescriptor != nullptr) {
        // The reported size narrows used to 32 bits and is set only on success with a descriptor,
        // so a failed pop leaves the caller's size unchanged.
        arguments->structureOutputDescriptorSize = UInt32(used);
    }
    return result;
}

IOReturn gUpdateReadCache(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->updateReadCache(arguments->structureInputDescriptor);
}

IOReturn gSetAllZeroSkip(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->setAllZeroSkip(
        static_cast<const SetAllZeroSkip *>(arguments->structureInput));
}

IOReturn gSetDeviceDummy(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->setDeviceDummy(arguments->scalarInput[0]);
}

IOReturn gSetUsedBitmap(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->setUsedBitmap(arguments->structureInputDescriptor);
}

IOReturn gSetWriteBlocking(OSObject *target, void *, IOExternalMethodArguments *) {
    return self(target)->setWriteBlocking();
}

IOReturn gGetWriteBlocking(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    return self(target)->getWriteBlocking(&arguments->scalarOutput[0]);
}

IOReturn gSetCacheMaxNode(OSObject *target, void *, IOExternalMethodArguments *arguments) {
    // The first scalar is the disk id and the second the node limit; both are cut to 32 bits
    // before they reach the provider.
    return self(target)->setCacheMaxNode(arguments->scalarInput[0], arguments->scalarInput[1]);
}

// Marks a structure whose size IOUserClient leaves unchecked; the member method or the provider
// must judge the length itself.
constexpr UInt32 kVariable = kIOUCVariableStructureSize;

// Index = selector: the thunk, then scalar-in count, structure-in size,
// scalar-out count, structure-out size.
IOExternalMethodDispatch gMethods[FunctionIndexCount] = {
    {gOpenCall, 0, 0, 0, 0},
    {gCloseCall, 0, 0, 0, 0},
    {gGetCount, 0, 0, 1, 0},
    {gGetDeviceInfo, 1, 0, 0, sizeof(DeviceInfoStruct)},
    {gRemove, 1, 0, 0, 0},
    {gAdd, 0, sizeof(RegisterStruct_v2), 1, 0},
    {gTest, 0, 0, 0, 0},
    {gGetLog, 0, 0, 0, kVariable},
    {gGetRequestLog, 0, 0, 0, kVariable},
    {gGetVersion, 0, 0, 0, sizeof(InfoVersionStruct)},
    {gSetBlocking, 0, 0, 0, 0},
    {gGetBlocking, 0, 0, 1, 0},
    {gPopRequests, 0, 0, 1, kVariable},
    {gUpdateReadCache, 0, kVariable, 0, 0},
    {gSetAllZeroSkip, 0, sizeof(SetAllZeroSkip), 0, 0},
    {gSetDeviceDummy, 1, 0, 0, 0},
    {gSetUsedBitmap, 0, kVariable, 0, 0},
    {gSetWriteBlocking, 0, 0, 0, 0},
    {gGetWriteBlocking, 0, 0, 1, 0},
    {gSetCacheMaxNode, 2, 0, 0, 0},
};

// Keeps the low 32 bits and reads them as signed: 0x100000005 gives 5, and 0xFFFFFFFF gives -1.
int low32(UInt64 value) {
    return int(UInt32(value));
}

} // namespace

com_norvane_halcyra_userclient_v2::com_norvane_halcyra_userclient_v2() = default;

IOReturn com_norvane_halcyra_userclient_v2::externalMethod(UInt32 selector,
                                                           IOExternalMethodArguments *arguments,
                                                           IOExternalMethodDispatch *dispatch,
                                                           OSObject *target, void *reference) {
    // Only selectors inside the table get an entry here; any other selector goes to the base class
    // with whatever dispatch the caller passed.
    if (selector < FunctionIndexCount) {
        dispatch = &gMethods[selector];
        if (target == nullptr) {
            target = this;
        }
    }
    return IOUserClient::externalMethod(selector, arguments, dispatch, target, reference);
}

bool com_norvane_halcyra_userclient_v2::initWithTask(task_t owningTask, void *securityID,
                                                     UInt32 type, OSDictionary *properties) {
    // Cleared before the privilege check, so a refused connection never holds a provider pointer.
    m_provider = nullptr;
    // The methods add and remove disks and read what the backup writes: only
    // an administrator's process may connect.
    if (clientHasPrivilege(owningTask, kIOClientPrivilegeAdministrator) != kIOReturnSuccess) {
        return false;
    }
    return IOUserClient::initWithTask(owningTask, securityID, type, properties);
}

bool com_norvane_halcyra_userclient_v2::start(IOService *provider) {
    m_provider = nullptr;
    if (!IOUserClient::start(provider)) {
        return false;
    }
    // A failed base start or a provider of another class leaves m_provider null, and checkHeld
    // then answers kIOReturnNotAttached.
    m_provider = OSDynamicCast(com_norvane_halcyra_main_v2, provider);
    return m_provider != nullptr;
}

void com_norvane_halcyra_userclient_v2::stop(IOService *provider) {
    IOUserClient::stop(provider);
}

IOReturn com_norvane_halcyra_userclient_v2::clientClose() {
    // The service is given up before terminate, so it can be opened again even while this client
    // is still being torn down.
    closeCall();
    terminate(0);
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::clientDied() {
    // A daemon that dies without closing would otherwise keep the service held, and no new
    // connection could open it.
    closeCall();
    return IOUserClient::clientDied();
}

IOReturn com_norvane_halcyra_userclient_v2::checkHeld() const {
    if (m_provider == nullptr) {
        return kIOReturnNotAttached;
    }
    // Two refusals: no provider at all, or a provider that this connection has not opened.
    return m_provider->isOpen(this) ? kIOReturnSuccess : kIOReturnNotOpen;
}

IOReturn com_norvane_halcyra_userclient_v2::openCall() {
    if (m_provider == nullptr) {
        return kIOReturnNotAttached;
    }
    // Any refusal by the provider's open is reported as kIOReturnExclusiveAccess.
    return m_provider->open(this, 0, nullptr) ? kIOReturnSuccess : kIOReturnExclusiveAccess;
}

IOReturn com_norvane_halcyra_userclient_v2::closeCall() {
    if (m_provider == nullptr) {
        return kIOReturnNotAttached;
    }
    // Closing only what this client holds makes repeat calls harmless, so clientClose and
    // clientDied may run after an explicit close.
    if (m_provider->isOpen(this)) {
        m_provider->close(this, 0);
    }
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getCount(UInt64 *count) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    *count = UInt64(SInt64(m_provider->deviceCount()));
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getDeviceInfo(UInt64 index, DeviceInfoStruct *info) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    // The index is cut to 32 bits and the call always reports success, whatever the provider found
    // at that index.
    m_provider->getDeviceInfo(low32(index), info);
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::remove(UInt64 id) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    // A false result from removeDevice, for example for an unknown id, becomes kIOReturnNotFound.
    return m_provider->removeDevice(low32(id)) ? kIOReturnSuccess : kIOReturnNotFound;
}

IOReturn com_norvane_halcyra_userclient_v2::add(const RegisterStruct_v2 *reg, UInt64 *count) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    // One byte longer than the fixed name field, so a name that fills the whole field still ends
    // in a terminator. With a 64-byte field, the terminator goes at index 64.
    char name[sizeof reg->name + 1];
    memcpy(name, reg->name, sizeof reg->name);
    name[sizeof reg->name] = '\0';
    OSString *string = OSString::withCString(name);
    bool added = false;
    if (string != nullptr) {
        added = m_provider->addDevice(string, reg->size, reg->writeProtect != 0);
        string->release();
    }
    *count = UInt64(SInt64(m_provider->deviceCount()));
    return added ? kIOReturnSuccess : kIOReturnNoMemory;
}

IOReturn com_norvane_halcyra_userclient_v2::test() {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    m_provider->test();
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getLog(IOMemoryDescriptor *descriptor) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    m_provider->getLog(descriptor);
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getRequestLog(IOMemoryDescriptor *descriptor) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    m_provider->getRequestLog(descriptor);
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getVersion(InfoVersionStruct *info) {
    // Runs without checkHeld, so a client can compare interface versions before opening. The
    // memset and the size-1 copy leave the string terminated and its tail zeroed.
    memset(info->version, 0, sizeof info->version);
    strncpy(info->version, HALCYRA_KEXT_INTERFACE_VERSION, sizeof info->version - 1);
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::setBlocking() {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    m_provider->setBlocking();
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getBlocking(UInt64 *flag) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    *flag = m_provider->getBlocking() != 0 ? 1 : 0;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::setWriteBlocking() {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    m_provider->setWriteBlocking();
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::getWriteBlocking(UInt64 *flag) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    *flag = m_provider->getWriteBlocking() != 0 ? 1 : 0;
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::popRequests(UInt64 *answer,
                                                        IOMemoryDescriptor *descriptor,
                                                        UInt64 *used) {
    *used = 0;
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    return m_provider->popRequests(answer, descriptor, used);
}

IOReturn com_norvane_halcyra_userclient_v2::updateReadCache(IOMemoryDescriptor *descriptor) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    return m_provider->updateReadCache(descriptor);
}

IOReturn com_norvane_halcyra_userclient_v2::setAllZeroSkip(const SetAllZeroSkip *request) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    UInt8 flag = 0;
    // The flag is the single byte at offset 4 of the request, copied out byte-wise; only zero
    // versus nonzero reaches the provider.
    memcpy(&flag, reinterpret_cast<const UInt8 *>(request) + 4, 1);
    m_provider->setAllZeroSkip(request->deviceId, flag != 0);
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::setDeviceDummy(UInt64 id) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    // The id is cut to 32 bits, and success is reported whether or not such a disk exists.
    m_provider->setDeviceDummy(low32(id));
    return kIOReturnSuccess;
}

IOReturn com_norvane_halcyra_userclient_v2::setUsedBitmap(IOMemoryDescriptor *descriptor) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    if (descriptor == nullptr) {
        return kIOReturnBadArgument;
    }
    // The bitmap's length is whatever the caller sent, since the table leaves this input's size
    // unchecked.
    return m_provider->setUsedBitmap(descriptor);
}

IOReturn com_norvane_halcyra_userclient_v2::setCacheMaxNode(UInt64 id, UInt64 maxNode) {
    const IOReturn held = checkHeld();
    if (held != kIOReturnSuccess) {
        return held;
    }
    m_provider->setCacheMaxNode(low32(id), low32(maxNode));
    return kIOReturnSuccess;
}
