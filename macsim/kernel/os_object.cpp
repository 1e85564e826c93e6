#include <libkern/c++/OSObject.h>

#include <cstdio>
#include <cstdlib>

OSObject::OSObject() : m_retainCount(1) {}

OSObject::~OSObject() = default;

bool OSObject::init() {
    return true;
}

void OSObject::retain() const {
    m_retainCount.fetch_add(1, std::memory_order_relaxed);
}

void OSObject::release() const {
    const int before = m_retainCount.fetch_sub(1, std::memory_order_acq_rel);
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
    return m_retainCount.load(std::memory_order_relaxed);
}

void OSObject::free() {
    delete this;
}
