#pragma once

#include <libkern/OSTypes.h>

typedef unsigned long clock_sec_t;
typedef unsigned int clock_nsec_t;

// Time since the system started, as whole seconds and the nanoseconds past them.
void clock_get_system_nanotime(clock_sec_t *secs, clock_nsec_t *nanosecs);
