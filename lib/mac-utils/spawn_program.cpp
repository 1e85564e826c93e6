#include "lib/mac-utils/spawn_program.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char **environ;

namespace spawning {

pid_t spawnProgram(const char *path, char *const argv[], char *const envp[],
                   const Streams &streams) {
    const int sources[3] = {streams.in, streams.out, streams.err};
    // Copies above 0 to 2 (close-on-exec) of any source that is one of them,
    // so that placing one cannot overwrite another before it is placed.
    int raised[3] = {-1, -1, -1};
    int error = 0;
    for (int target = 0; target < 3 && error == 0; ++target) {
        if (sources[target] >= 0 && sources[target] <= STDERR_FILENO) {
            raised[target] = fcntl(sources[target], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (raised[target] < 0) {
                error = errno;
            }
        }
    }
    pid_t child = -1;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (error == 0 && (error = posix_spawn_file_actions_init(&actions)) == 0) {
        if ((error = posix_spawnattr_init(&attributes)) == 0) {
            for (int target = 0; target < 3 && error == 0; ++target) {
                const int source = raised[target] >= 0 ? raised[target] : sources[target];
                if (source >= 0) {
                    error = posix_spawn_file_actions_adddup2(&actions, source, target);
                }
            }
            if (error == 0 && streams.ownGroupAndDefaultSignals) {
                sigset_t none;
                sigset_t all;
                sigemptyset(&none);
                sigfillset(&all);
                error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP |
                                                                  POSIX_SPAWN_SETSIGMASK |
                                                                  POSIX_SPAWN_SETSIGDEF);
                if (error == 0) {
                    error = posix_spawnattr_setpgroup(&attributes, 0);
                }
                if (error == 0) {
                    error = posix_spawnattr_setsigmask(&attributes, &none);
                }
                if (error == 0) {
                    error = posix_spawnattr_setsigdefault(&attributes, &all);
                }
            }
            if (error == 0) {
                error = posix_spawn(&child, path, &actions, &attributes, argv,
                                    envp != nullptr ? envp : environ);
            }
            posix_spawnattr_destroy(&attributes);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    for (const int copy : raised) {
        if (copy >= 0) {
            close(copy);
        }
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    return child;
}

} // namespace spawning
