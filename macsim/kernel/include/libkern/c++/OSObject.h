#pragma once

#include <libkern/OSTypes.h>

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

    // Objects live on the kernel heap; a failed allocation gives null, so a
    // new-expression of an object yields null instead of throwing.
    static void *operator new(size_t size) noexcept;
    static void operator delete(void *memory, size_t size) noexcept;

protected:
    virtual ~OSObject();
    virtual void free();

private:
    mutable volatile SInt32 m_retainCount;
};

// The object as `type`, or null when it is not one (or is null).
#define OSDynamicCast(type, instance) (dynamic_cast<type *>(instance))

// A new object of `type` with one reference, or null when memory is short.
#define OSTypeAlloc(type) (new type)

namespace macsim::kernel {

// The kernel's table of classes by name, from which the platform instantiates
// the classes a personality names (the service, its user-client class).
using ClassFactory = OSObject *(*)();
bool registerClass(const char *name, ClassFactory factory);
// A new object of the named class, or null for an unknown name.
OSObject *createObject(const char *name);

} // namespace macsim::kernel

// Declares a class the platform may create by name; goes inside the class body.
#define OSDeclareDefaultStructors(className)                                                       \
public:                                                                                            \
    static OSObject *metaClassCreate();                                                            \
                                                                                                   \
private:

// Registers the class under its own name; goes into one source file of the class.
#define OSDefineMetaClassAndStructors(className, superclassName)                                   \
    OSObject *className::metaClassCreate() {                                                       \
        return OSTypeAlloc(className);                                                             \
    }                                                                                              \
    static const bool className##_registered =                                                     \
        ::macsim::kernel::registerClass(#className, &className::metaClassCreate);
