#pragma once

#include <IOKit/IOLib.h>
#include <IOKit/IOMemoryDescriptor.h>

#include <cstring>
#include <vector>

namespace drivertest {

// A caller's buffer behind a prepared descriptor, as the storage stack or a
// client hands one to the driver.
class KernelBuffer {
public:
    explicit KernelBuffer(size_t size, UInt8 fill = 0, IODirection direction = kIODirectionIn)
        : m_bytes(size, fill),
          m_descriptor(IOMemoryDescriptor::withAddress(m_bytes.data(), size, direction)) {
        m_descriptor->prepare(direction);
    }
    ~KernelBuffer() {
        m_descriptor->complete(m_descriptor->getDirection());
        m_descriptor->release();
    }
    KernelBuffer(const KernelBuffer &) = delete;
    KernelBuffer &operator=(const KernelBuffer &) = delete;

    IOMemoryDescriptor *descriptor() const { return m_descriptor; }
    std::vector<UInt8> &bytes() { return m_bytes; }
    const UInt8 *data() const { return m_bytes.data(); }

private:
    std::vector<UInt8> m_bytes;
    IOMemoryDescriptor *m_descriptor;
};

// A kernel heap block of `length` bytes of `fill`, as the driver hands to the cache.
inline void *kernelBlock(size_t length, UInt8 fill) {
    void *block = IOMalloc(length);
    std::memset(block, fill, length);
    return block;
}

} // namespace drivertest
