#pragma once

namespace cat {

// A byte device: a socket or a file. Implementations never own more than the
// descriptor number; whoever opened the descriptor closes it.
class IOBase {
public:
    enum Mode { MODE_WRITE = 1, MODE_READ = 2, MODE_BOTH = 3 };

    virtual ~IOBase() = default;
    // Bytes read, 0 at the end of the stream, negative on error.
    virtual long read(void *buffer, unsigned long size) = 0;
    // Bytes written, negative on error.
    virtual long write(const void *buffer, unsigned long size) = 0;
    virtual int sync() = 0;
    virtual int close() = 0;
    // 1 ready, 0 time-out, negative on error.
    virtual int select(Mode mode, int timeoutSeconds) = 0;
    // A new device of the same kind on the same descriptor.
    virtual IOBase *clone() const = 0;
};

} // namespace cat
