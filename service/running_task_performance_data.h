#pragma once

#include <cstdint>
#include <map>
#include <string>

// The performance counters gathered for one running task, as the service state
// hands them out: per step name, the accumulated elapsed time and size.
struct RunningTaskPerformanceData {
    struct PerformanceData {
        uint64_t time = 0;
        uint64_t size = 0;
    };

    uint64_t running_task_id = 0;
    std::map<std::string, PerformanceData> performance;
};
