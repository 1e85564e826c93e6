#pragma once

#include <cstdint>
#include <map>
#include <string>

// The performance counters of one running task as the service state hands
// them out: per counter name ("snapshot", "send", ...) the accumulated time
// and size. A plain value.
struct RunningTaskPerformanceData {
    struct PerformanceData {
        uint64_t time = 0;
        uint64_t size = 0;
    };

    // Kept in memory only; a stored snapshot record persists just the map.
    uint64_t running_task_id = 0;
    std::map<std::string, PerformanceData> performance_data;
};
