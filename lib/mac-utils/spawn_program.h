#pragma once

#include <sys/types.h>

// Starting a program from a process with many threads and much memory. A
// fork copies the caller's page tables and leaves each of its pages to be
// copied on the next write, stalling every thread of it; a spawn shares the
// memory until the program runs.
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

// Runs `path` with `argv` and `envp` (nullptr: the caller's environment).
// The child's pid, or -1 with errno set.
pid_t spawnProgram(const char *path, char *const argv[], char *const envp[],
                   const Streams &streams);

} // namespace spawning
