#pragma once

#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/user_client_interface.h"

class KextDevice;

// The used-block bitmap as the driver takes it: `total` bytes, of which the
// first 4096 are unused, the header (device id, bytes per bit, bitmap length)
// goes at 4096 and the bitmap starts at 4108.
struct BitmapInfo {
    uint64_t total = 0;
    uint64_t bytesPerBit = 0;
    char *buffer = nullptr;
    // When set, the block `buffer` points into: every copy of the record
    // keeps it alive, and replacing it releases the previous one.
    std::shared_ptr<char[]> storage{};
};

// The daemon's connection to the kernel extension's user client: one call per
// selector, each answering 0 or a negative status and logging its failure. It
// locks nothing: the controller serialises its own calls, and the log pollers
// call the log operations from their threads on the same connection.
class IOConnect {
public:
    static constexpr const char *kBundleV2 = "com.norvane.halcyrakext-v2";
    static constexpr const char *kBundleV1 = "com.norvane.halcyrakext";
    static constexpr const char *kServiceClassV2 = "com_norvane_halcyra_main_v2";
    static constexpr const char *kServiceClassV1 = "com_norvane_halcyra_main";
    static constexpr size_t kLogBufferSize = 128000;
    static constexpr size_t kRequestLogBufferSize = 16000;
    static constexpr size_t kPopBufferSize = 4 * 1024 * 1024;
    // open(): the driver is held by another client; worth another try.
    static constexpr int kExclusive = -2;

    IOConnect() = default;
    ~IOConnect();
    IOConnect(const IOConnect &) = delete;
    IOConnect &operator=(const IOConnect &) = delete;

    int open(const std::string &bundleId);
    int close();
    bool isOpen() const { return m_connection != 0; }

    int listDevices(std::vector<DeviceInfoStruct> &devices);
    int addDevice(KextDevice *device, const std::string &bundleId, bool writeProtect);
    int removeDevice(int id);
    int test();
    int getVersion(std::string &version);
    int getBlocking(bool &blocking);
    // Toggles the driver's flag.
    int setBlocking();
    int getWriteBlocking(bool &blocking);
    // Toggles the driver's flag.
    int setWriteBlocking();
    // `buffer` holds kLogBufferSize bytes.
    int getLog(char *buffer);
    // `buffer` holds kRequestLogBufferSize bytes.
    int getRequestLog(char *buffer);
    // 1 with a batch the caller frees (free()) and, in *length, how many of
    // its bytes the records fill; 0 when nothing is queued and -1 on failure,
    // both with nothing to free. A batch that fits the 4 MiB pop buffer comes
    // in a buffer of its own size with a zeroed record header after it, so a
    // reader that stops at device id 0 stops there too; one record too big
    // for the pop buffer comes alone in a buffer of exactly its size. Pops
    // share one buffer: they are never made from two threads at once.
    int popRequests(char **batch, uint64_t *length = nullptr);
    int setReadResponse(char *buffer, uint64_t length);
    int setAllZeroSkip(int id, bool flag);
    int setDeviceDummy(int id);
    int setMaxNode(int id, int max);
    int setUsedBitmap(int id, uint64_t value, BitmapInfo &info);

private:
    // *outWritten, when given, receives the size of the output structure the
    // driver reported.
    kern_return_t call(uint32_t selector, const std::vector<uint64_t> &in, const void *structIn,
                       size_t inSize, uint64_t *out, uint32_t outCount, void *structOut,
                       size_t outSize, size_t *outWritten = nullptr);

    io_connect_t m_connection = 0;
    // The pop buffer, zero past what a pop reported. A batch that leaves
    // room for the zero header after its records takes the buffer with it
    // and the next pop gets a fresh one; a fuller one is copied out and what
    // it used cleared again.
    struct FreeBuffer {
        void operator()(char *buffer) const { std::free(buffer); }
    };
    std::unique_ptr<char, FreeBuffer> m_popBuffer;
};
