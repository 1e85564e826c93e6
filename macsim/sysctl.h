#pragma once

#include <cstddef>

// The Mac's sysctlbyname, answered by the simulated Mac from its description:
// kern.osproductversion, kern.version, kern.osrelease, kern.ostype,
// kern.hostname, kern.boottime (a struct timeval), hw.memsize (64-bit),
// hw.ncpu, hw.logicalcpu, hw.physicalcpu (32-bit), hw.model, hw.machine.
// As on the Mac: a null oldp asks for the size; a buffer too small gets what
// fits and ENOMEM; nothing can be set (EPERM); an unknown name is ENOENT.
// Failures return -1 with errno set.
int sysctlbyname(const char *name, void *oldp, size_t *oldlenp, void *newp, size_t newlen);
