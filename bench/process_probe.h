#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace vanebench {

// CPU seconds a process's live threads ran, from the scheduler's own
// nanosecond count (the tick-sampled user and system times are too coarse for
// a process that runs a few microseconds at a time). Threads that ended are
// not counted.
double cpuSeconds(pid_t pid);

// CPU seconds of each live thread of a process, by thread id.
std::map<pid_t, double> threadCpuSeconds(pid_t pid);

// CPU seconds the process ran since `before` was taken, thread by thread: a
// thread that ended meanwhile loses only what it ran in between, not its
// whole past as a difference of two cpuSeconds() would.
double cpuSecondsSince(pid_t pid, const std::map<pid_t, double> &before);

// Threads of a process.
int threadCount(pid_t pid);

// The process's peak resident memory so far (VmHWM), in bytes; 0 when it
// cannot be read.
uint64_t peakRssBytes(pid_t pid);

// A child that wakes once a second and does nothing else: the least a loop
// with a one-second pause can cost. Killed by the caller.
pid_t spawnOncePerSecond();

// Starts the program without arguments; the child's pid.
pid_t spawnProgram(const char *path);

// Waits (up to a minute) until a socket file is at path; false when the
// process ended first or the time ran out.
bool waitForSocket(const std::string &path, pid_t pid);

} // namespace vanebench
