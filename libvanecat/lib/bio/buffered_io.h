#pragma once

#include "libvanecat/lib/bio/buffered_io_base.h"

namespace cat {

// A buffered stream over a socket or a file: an 8 KiB read ring and an 8 KiB
// write buffer, exact-length transfers that wait for the device in steps of at
// most 3 seconds (so the controller's abort takes effect within one step) and
// give up after the inactivity time-out, and whole file ranges moved zero-copy
// over a socket.
class BufferedIO : public BufferedIOBase {
public:
    static constexpr unsigned long kBufferSize = 8192;

    BufferedIO();
    ~BufferedIO() override;

    // Takes a clone of the device and creates the buffers; clears error and
    // flags. A socket is switched to non-blocking mode so that no transfer can
    // block outside the bounded waits. Neither load nor unload flushes.
    int load(IOBase &device) override;
    void unload() override;
    unsigned long read(void *buffer, unsigned long size) override;
    unsigned long write(const void *buffer, unsigned long size) override;
    long long sendfile(File &file, unsigned long long offset, unsigned long long length) override;
    long long recvfile(File &file, unsigned long long offset, unsigned long long length) override;
    int flush() override;
    // Receives straight into a mapping of the file; sets its size to
    // offset + length first.
    virtual long long mmap_recvfile(File &file, unsigned long long offset,
                                    unsigned long long length);

    void createBuffer(unsigned long capacity);
    void destroyBuffer();
    void destroyIO();
    void createIO(const IOBase &device);
    // Reads until `size` bytes are in, or at least `atLeast` when not 0.
    unsigned long wait_and_read(void *buffer, unsigned long size, unsigned long atLeast);
    unsigned long wait_and_write(const void *buffer, unsigned long size);

    // Bytes held in the read ring / waiting in the write buffer.
    unsigned long readBuffered() const { return m_readCount; }
    unsigned long writeBuffered() const { return m_writeUsed; }

private:
    unsigned long takeFromRing(char *out, unsigned long size);

    char *m_readStorage = nullptr;
    unsigned long m_readHead = 0;
    unsigned long m_readCount = 0;
    unsigned long m_readCapacity = 0;

    char *m_writeStorage = nullptr;
    unsigned long m_writeCapacity = 0;
    unsigned long m_writeUsed = 0;
};

} // namespace cat
