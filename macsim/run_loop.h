#pragma once

#include <cstdint>

// A small rendering of the Mac's run loops and Mach-port sources, enough for
// a thread that waits for notifications and power messages: a run loop
// sleeps until a message for one of its sources arrives (no polling), runs
// that source's callback on its own thread, and returns when stopped.
// Reference-counted objects; CFRelease frees them.

typedef uint32_t mach_port_t;
#define MACH_PORT_NULL 0u

typedef long CFIndex;
typedef unsigned char Boolean;
typedef uint32_t CFStringEncoding;
const CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

struct MacsimCF;
typedef const void *CFTypeRef;
typedef const void *CFAllocatorRef;
typedef MacsimCF *CFRunLoopRef;
typedef MacsimCF *CFRunLoopSourceRef;
typedef MacsimCF *CFMachPortRef;
typedef const MacsimCF *CFStringRef;

extern const CFStringRef kCFRunLoopDefaultMode;

// The part of a Mach message that the receivers read: msgh_id carries the
// token of the notification registration that fired.
struct mach_msg_header_t {
    uint32_t msgh_bits;
    uint32_t msgh_size;
    mach_port_t msgh_remote_port;
    mach_port_t msgh_local_port;
    uint32_t msgh_voucher_port;
    int32_t msgh_id;
};

typedef void (*CFMachPortCallBack)(CFMachPortRef port, void *msg, CFIndex size, void *info);
struct CFMachPortContext {
    CFIndex version;
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    CFStringRef (*copyDescription)(const void *info);
};

// The calling thread's run loop (made on first use, freed with the thread).
CFRunLoopRef CFRunLoopGetCurrent();
// Runs the current thread's run loop until CFRunLoopStop. A stop that comes
// before the loop runs ends its next run at once.
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);

// Wraps a port made by notify_register_mach_port. Null for an unknown port.
CFMachPortRef CFMachPortCreateWithPort(CFAllocatorRef allocator, mach_port_t port,
                                       CFMachPortCallBack callout, CFMachPortContext *context,
                                       Boolean *shouldFreeInfo);
CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port,
                                                 CFIndex order);

Boolean CFStringGetCString(CFStringRef string, char *buffer, CFIndex bufferSize,
                           CFStringEncoding encoding);
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

namespace macsim {

// Makes the next `count` CFMachPortCreateWithPort calls fail.
void failMachPortCreates(int count);

} // namespace macsim
