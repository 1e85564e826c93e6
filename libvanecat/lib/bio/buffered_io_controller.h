#pragma once

namespace cat {

// Consulted by the buffered streams around every transfer on the wire: before
// it for the abort test and the size it may move, after it to account for it.
class BufferedIOController {
public:
    virtual ~BufferedIOController() = default;
    // Either direction.
    virtual bool abort() const = 0;
    // A transfer of one direction; by default the same test as abort().
    virtual bool abortRead() const { return abort(); }
    virtual bool abortWrite() const { return abort(); }
    virtual unsigned long controlWriteSize(unsigned long size) = 0;
    virtual unsigned long controlReadSize(unsigned long size) = 0;
    virtual void handleAfterWrite(unsigned long size) = 0;
    virtual void handleAfterRead(unsigned long size) = 0;
};

} // namespace cat
