/*
 * Implements the reference-counting base. Objects start with one reference, and retain and release
 * change it atomically. The release that takes the count from 1 to 0 calls the virtual free, which
 * deletes the object after any subclass free releases its own members.
 */
#include <libkern/c++/OSObject.h>

#include <libkern/OSAtomic.h>

#include <cstdio>
#include <cstdlib>
#include <new>

OSObject::OSObject() : m_retainCount(1) {}

OSObject::~OSObject() = default;

bool OSObject::init() {
    return true;
}

void OSObject::retain() const {
    OSIncrementAtomic(&m_retainCount);
}

void OSObject::release() const {
    const SInt32 before = OSDecrementAtomic(&m_retainCount);
    if (before == 1) {
        const_cast<OSObject *>(this)->free();
    } else if (before < 1) {
        // A release too many would free the object twice in the kernel.
        std::fprintf(stderr, "OSObject %p released with retain count %d\n",
                     static_cast<const void *>(this), before);
        std::abort();
    }
}

int OSObject::getRetainCount() const {
    return __atomic_load_n(&m_retainCount, __ATOMIC_RELAXED);
}

void *OSObject::operator new(size_t size) noexcept {
    return ::operator new(size, std::nothrow);
}

void OSObject::operator delete(void *memory, size_t) noexcept {
    ::operator delete(memory);
}

void OSObject::free() {
    delete this;
}
