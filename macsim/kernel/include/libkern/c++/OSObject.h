#pragma once

#include <libkern/OSTypes.h>

#include <atomic>

// Root of the kernel's reference-counted objects. An object is born with one
// reference; the last release() calls free(), which destroys it. Subclasses
// that hold resources override free() and call the base free() last.
class OSObject {
public:
    OSObject();
    OSObject(const OSObject &) = delete;
    OSObject &operator=(const OSObject &) = delete;

    virtual bool init();
    virtual void retain() const;
    virtual void release() const;
    virtual int getRetainCount() const;

protected:
    virtual ~OSObject();
    virtual void free();

private:
    mutable std::atomic<int> m_retainCount;
};
