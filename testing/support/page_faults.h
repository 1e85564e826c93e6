#pragma once

#include <cstddef>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vanetest {

// How many page faults writing each page of a private area takes after
// `between` ran, the area written once before. A caller that leaves its
// memory as it was (no fork in `between`) takes almost none; a fork marks
// every page to be copied and each write faults. -1 when no area is had.
template <typename Fn> long faultsOfWritingPagesAfter(size_t pages, Fn &&between) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void *area =
        ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        return -1;
    }
    // Page by page, so that the count is one per page copied.
    ::madvise(area, pages * page, MADV_NOHUGEPAGE);
    volatile char *bytes = static_cast<char *>(area);
    const auto writeEveryPage = [&](char value) {
        for (size_t i = 0; i < pages; ++i) {
            bytes[i * page] = value;
        }
    };
    const auto faults = [] {
        struct rusage usage {};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_minflt;
    };
    writeEveryPage(1);
    between();
    const long before = faults();
    writeEveryPage(2);
    const long counted = faults() - before;
    ::munmap(area, pages * page);
    return counted;
}

} // namespace vanetest
