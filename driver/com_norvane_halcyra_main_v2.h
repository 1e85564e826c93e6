#pragma once

#include "driver/logger.h"
#include "driver/request_logger.h"

#include <IOKit/IOService.h>

class OSArray;
class OSString;
class com_norvane_halcyra_blockdevice_v2;
class com_norvane_halcyra_userclient_v2;
struct DeviceInfoStruct;
struct IOLock;

// The kernel extension's root service: owns the virtual disks and hands out
// their ids, holds the two flags that hold back all I/O or only writes,
// multiplexes the disks' queues into one pop, routes read answers and bitmaps
// to their disk, and owns the two kernel logs.
//
// Lock order: this service's lock before a disk's lock; the lock is never held
// while sleeping.
class com_norvane_halcyra_main_v2 : public IOService {
    OSDeclareDefaultStructors(com_norvane_halcyra_main_v2)

        public : com_norvane_halcyra_main_v2();

    using IOService::init;
    bool init(OSDictionary *properties) override;
    bool start(IOService *provider) override;
    void stop(IOService *provider) override;
    bool open(IOService *forClient, IOOptionBits options = 0, void *arg = nullptr) override;
    void close(IOService *forClient, IOOptionBits options = 0) override;
    bool terminate(IOOptionBits options = 0) override;

    virtual bool addDevice(OSString *name, UInt64 size, bool writeProtect);
    virtual bool removeDevice(int id);
    virtual int deviceCount();
    // Writes nothing for an index past the end.
    virtual void getDeviceInfo(int index, DeviceInfoStruct *info);

    // The caller holds the service lock.
    com_norvane_halcyra_blockdevice_v2 *findDeviceByDeviceId(int id);
    void test();
    void setBlocking();
    UInt8 getBlocking() const;
    void setWriteBlocking();
    UInt8 getWriteBlocking() const;
    // One disk's queued requests, starting at the disk after the last one
    // served (the same disk after an answer kPopBufferTooSmall); *used is how
    // many bytes of the descriptor were written.
    IOReturn popRequests(UInt64 *answer, IOMemoryDescriptor *descriptor, UInt64 *used);
    IOReturn updateReadCache(IOMemoryDescriptor *descriptor);
    IOReturn setUsedBitmap(IOMemoryDescriptor *descriptor);
    void setAllZeroSkip(int id, bool flag);
    void setDeviceDummy(int id);
    void setCacheMaxNode(int id, int maxNode);
    void insertLog(const char *text);
    IOReturn getLog(IOMemoryDescriptor *descriptor);
    void insertRequestLog(const driver::RequestLog *record);
    IOReturn getRequestLog(IOMemoryDescriptor *descriptor);

protected:
    void free() override;

private:
    OSArray *m_devices = nullptr;
    UInt32 m_nextDeviceId = 1;
    IOLock *m_lock = nullptr;
    volatile UInt8 m_blocking = 0;
    volatile UInt8 m_writeBlocking = 0;
    driver::Logger m_log;
    driver::RequestLogger m_requestLog;
    com_norvane_halcyra_userclient_v2 *m_client = nullptr;
    SInt32 m_roundRobin = 0;
};
