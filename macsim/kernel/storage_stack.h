#pragma once

// The simulated Mac's storage stack above the block storage devices: each
// registered device gets its media ("diskN", "<vendor> <product> Media"), and
// block I/O to a medium runs on a small pool of I/O threads that call the
// device's doAsyncReadWrite and wait for its completion, as the storage
// stack's threads do. No partitions are probed.

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class IOBlockStorageDevice;

namespace macsim::kernel {

class StorageStack {
public:
    static constexpr int kIoThreads = 4;

    struct Media {
        std::string bsdName;   // "diskN"
        std::string mediaName; // "<vendor> <product> Media"
        UInt64 size = 0;       // bytes
        UInt64 blockSize = 0;
        bool writable = false;
    };

    static StorageStack &instance();

    // Numbers below `first` belong to the simulated Mac's own disks.
    void setFirstDiskNumber(int first);
    // A number for a disk the simulated Mac makes itself (an attached image,
    // a container), kept from the devices until released.
    int reserveDiskNumber();
    void releaseDiskNumber(int number);

    // Told of every medium that appears (true) or goes (false), on the
    // thread that registers or terminates the device; it must not wait for
    // block I/O there.
    void setMediaListener(std::function<void(const Media &, bool)> listener);

    std::vector<Media> media() const;
    bool findMedia(const std::string &bsdName, Media *out) const;

    // One request of whole blocks, run on an I/O thread; the calling thread
    // waits for its end. kIOReturnNotAttached for a medium that is gone,
    // kIOReturnBadArgument for a range that is not whole blocks inside it,
    // kIOReturnNotWritable for a write to a write-protected medium; otherwise
    // what the device completed the request with (or refused it with).
    IOReturn read(const std::string &bsdName, UInt64 offset, void *buffer, UInt64 length);
    IOReturn write(const std::string &bsdName, UInt64 offset, const void *buffer, UInt64 length);

    // Waits until no request is inside any device.
    void waitIdle();

    // The platform's side: a device registered or terminated.
    void publish(IOBlockStorageDevice *device);
    void unpublish(IOBlockStorageDevice *device);

private:
    StorageStack();
    ~StorageStack();
    IOReturn submit(const std::string &bsdName, UInt64 offset, void *buffer, UInt64 length,
                    bool write);

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace macsim::kernel
