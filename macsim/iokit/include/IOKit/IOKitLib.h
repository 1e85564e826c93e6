#pragma once

// The user-space IOKit calls the daemon makes to find, open and call a
// driver's user client. On Linux they go through the transport installed with
// macsim::iokit::setTransport (macsim/iokit/transport.h).

#include <IOKit/IOReturn.h>

#include <cstddef>
#include <cstdint>

typedef int32_t kern_return_t;
typedef uint32_t mach_port_t;
typedef mach_port_t task_port_t;
typedef mach_port_t io_object_t;
typedef io_object_t io_service_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_connect_t;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr mach_port_t MACH_PORT_NULL = 0;
constexpr mach_port_t kIOMainPortDefault = 0;

// A matching description: the class name a service must be.
struct IOMatchingDictionary;
typedef IOMatchingDictionary *CFMutableDictionaryRef;
typedef const IOMatchingDictionary *CFDictionaryRef;

// The calling process, as IOServiceOpen hands it to the kernel.
task_port_t mach_task_self();

// A description matching services of the class `name`; consumed by
// IOServiceGetMatchingServices. Null for a null name.
CFMutableDictionaryRef IOServiceMatching(const char *name);
// The services matching, as an iterator (release it with IOObjectRelease).
// Consumes `matching`.
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching,
                                           io_iterator_t *existing);
// The next service (release it) or 0 at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IOObjectRelease(io_object_t object);

// Opens a connection of `type` on the service's user client for `owningTask`.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type,
                            io_connect_t *connect);
// The task closes the connection (the user client's clientClose).
kern_return_t IOServiceClose(io_connect_t connect);

// One external method: scalars and structure bytes in, scalars and structure
// bytes out. *outputCnt and *outputStructCnt give the room on the way in and
// what came back on the way out.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t *input,
                                  uint32_t inputCnt, const void *inputStruct, size_t inputStructCnt,
                                  uint64_t *output, uint32_t *outputCnt, void *outputStruct,
                                  size_t *outputStructCnt);
