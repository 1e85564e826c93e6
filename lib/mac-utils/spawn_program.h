#pragma once

#include <sys/types.h>

// Starting a program from a process with many threads and much memory. A
// fork copies the caller's page tables and leaves each of its pages to be
// copied on the next write, stalling every thread of it; a spawn shares the
// memory until the program runs.
//
// A program gets only the descriptors it is given: whatever else the caller
// holds (its links, its log and cache files, what it was itself started
// with) is closed in the program, whether it was opened close-on-exec or not.
namespace spawning {

struct Streams {
    // Descriptors to place on the program's standard input, output and error
    // output; -1 leaves that one as the caller has it. The same descriptor
    // may be named twice.
    int in = -1;
    int out = -1;
    int err = -1;
    // A process group of its own (so that the whole group can be stopped),
    // no blocked signal and every signal's default handling.
    bool ownGroupAndDefaultSignals = false;
};

// Runs `path` with `argv` and `envp` (nullptr: the caller's environment),
// with descriptors 0 to 2 as `streams` says and no other.
// The child's pid, or -1 with errno set.
pid_t spawnProgram(const char *path, char *const argv[], char *const envp[],
                   const Streams &streams);

// The same through fork and exec: how spawnProgram starts a program where the
// C library's spawn cannot close the caller's other descriptors. Compiled
// everywhere, so that its tests run where spawnProgram does not use it.
pid_t spawnProgramByFork(const char *path, char *const argv[], char *const envp[],
                         const Streams &streams);

// For a child between fork and exec: one more than the highest descriptor
// number the process may hold, read before the fork.
int descriptorLimit();
// Closes every descriptor from `first` up (below `limit`, from
// descriptorLimit(), where the system cannot close them all at once). Safe
// between fork and exec.
void closeDescriptorsFrom(int first, int limit);

} // namespace spawning
