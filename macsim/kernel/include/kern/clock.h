#pragma once

#include <libkern/OSTypes.h>

typedef unsigned long clock_sec_t;
typedef unsigned int clock_nsec_t;

// Time since the system started, as whole seconds and the nanoseconds past them.
void clock_get_system_nanotime(clock_sec_t *secs, clock_nsec_t *nanosecs);

// Scale factors of clock_interval_to_deadline.
enum : UInt32 {
    kNanosecondScale = 1,
    kMicrosecondScale = 1000,
    kMillisecondScale = 1000 * 1000,
    kSecondScale = 1000 * 1000 * 1000,
};

// The time base's value `interval` × `scale_factor` nanoseconds from now.
void clock_interval_to_deadline(UInt32 interval, UInt32 scale_factor, UInt64 *result);
// Now in the time base of deadlines.
void clock_get_uptime(UInt64 *result);
