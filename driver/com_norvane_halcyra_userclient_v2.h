#pragma once

#include <IOKit/IOUserClient.h>

class com_norvane_halcyra_main_v2;
struct DeviceInfoStruct;
struct InfoVersionStruct;
struct RegisterStruct_v2;
struct SetAllZeroSkip;

// The daemon's connection to the driver service: 20 numbered methods, checked
// against the dispatch table before they run. Only a privileged task may
// connect, and every method but the version needs this connection to hold the
// service open (the open and close methods aside).
class com_norvane_halcyra_userclient_v2 : public IOUserClient {
    OSDeclareDefaultStructors(com_norvane_halcyra_userclient_v2)

        public : com_norvane_halcyra_userclient_v2();

    IOReturn externalMethod(UInt32 selector, IOExternalMethodArguments *arguments,
                            IOExternalMethodDispatch *dispatch = nullptr,
                            OSObject *target = nullptr, void *reference = nullptr) override;
    bool start(IOService *provider) override;
    void stop(IOService *provider) override;
    bool initWithTask(task_t owningTask, void *securityID, UInt32 type,
                      OSDictionary *properties) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;

    virtual IOReturn openCall();
    virtual IOReturn closeCall();
    virtual IOReturn getCount(UInt64 *count);
    virtual IOReturn getDeviceInfo(UInt64 index, DeviceInfoStruct *info);
    virtual IOReturn remove(UInt64 id);
    virtual IOReturn add(const RegisterStruct_v2 *reg, UInt64 *count);
    virtual IOReturn test();
    virtual IOReturn getLog(IOMemoryDescriptor *descriptor);
    virtual IOReturn getRequestLog(IOMemoryDescriptor *descriptor);
    virtual IOReturn getVersion(InfoVersionStruct *info);
    virtual IOReturn setBlocking();
    virtual IOReturn getBlocking(UInt64 *flag);
    virtual IOReturn setWriteBlocking();
    virtual IOReturn getWriteBlocking(UInt64 *flag);
    // *used: how many bytes of the descriptor the answer wrote.
    virtual IOReturn popRequests(UInt64 *answer, IOMemoryDescriptor *descriptor, UInt64 *used);
    virtual IOReturn updateReadCache(IOMemoryDescriptor *descriptor);
    virtual IOReturn setAllZeroSkip(const SetAllZeroSkip *request);
    virtual IOReturn setDeviceDummy(UInt64 id);
    virtual IOReturn setUsedBitmap(IOMemoryDescriptor *descriptor);
    virtual IOReturn setCacheMaxNode(UInt64 id, UInt64 maxNode);

private:
    // kIOReturnSuccess when the method may run for this client.
    IOReturn checkHeld() const;

    com_norvane_halcyra_main_v2 *m_provider = nullptr;
};
