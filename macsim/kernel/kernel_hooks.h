#pragma once

// What tests and the simulated Mac see of the kernel stand-in beyond the
// kernel's own interfaces. Never used by driver code.

#include <cstddef>
#include <functional>
#include <string>

class IOService;

namespace macsim::kernel {

// Blocks and bytes handed out by IOMalloc and not yet given back to IOFree.
std::size_t heapBlocksInUse();
std::size_t heapBytesInUse();

// After `after` more successful IOMalloc calls, the next `count` fail (return
// null), as under memory pressure.
void failNextAllocations(int count, int after = 0);

// While set, the platform refuses to terminate `object`, as it refuses to
// terminate an object that is busy.
void refuseTermination(const IOService *object, bool refuse);

// Where IOLog lines go (each line as formatted); nullptr restores standard error.
void setLogSink(std::function<void(const std::string &)> sink);

} // namespace macsim::kernel
