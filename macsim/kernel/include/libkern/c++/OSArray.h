#pragma once

#include <libkern/c++/OSObject.h>

// An ordered list of objects; it holds one reference to each. Its storage
// comes from the kernel heap, so growing it can fail like any allocation.
class OSArray : public OSObject {
public:
    static OSArray *withCapacity(unsigned int capacity);

    unsigned int getCount() const;
    // The object at `index` (not retained), or null past the end.
    OSObject *getObject(unsigned int index) const;
    // Appends and retains `object`; false when the storage cannot grow.
    bool setObject(OSObject *object);
    // Drops the object at `index` and its reference; later ones move up.
    void removeObject(unsigned int index);
    // Index of `object`, or -1.
    int getIndex(const OSObject *object) const;

protected:
    OSArray() = default;
    void free() override;

private:
    OSObject **m_items = nullptr;
    unsigned int m_count = 0;
    unsigned int m_capacity = 0;
};
