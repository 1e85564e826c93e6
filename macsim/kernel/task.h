#pragma once

// What the simulated kernel knows of a process that opens connections.

#include <libkern/OSTypes.h>

struct task {
    UInt32 uid;
    UInt32 pid;
};
