#include "lib/mac-utils/spawn_program.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The C library closes every descriptor from a number up in the spawned
// program itself (glibc from 2.34), and in a forked child with one call.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define VANE_SPAWN_CLOSES_FROM 1
#endif

namespace spawning {

namespace {

constexpr int kFirstUnpassed = STDERR_FILENO + 1;

// Copies above 0 to 2 (close-on-exec) of each source that is one of them, so
// that placing one cannot overwrite another before it is placed; false, with
// errno set, when one cannot be made.
bool raiseStandardSources(const int sources[3], int raised[3]) {
    for (int target = 0; target < 3; ++target) {
        if (sources[target] >= 0 && sources[target] <= STDERR_FILENO) {
            raised[target] = fcntl(sources[target], F_DUPFD_CLOEXEC, kFirstUnpassed);
            if (raised[target] < 0) {
                return false;
            }
        }
    }
    return true;
}

void closeRaised(const int raised[3]) {
    for (int i = 0; i < 3; ++i) {
        if (raised[i] >= 0) {
            close(raised[i]);
        }
    }
}

// Between fork and exec: the streams placed and everything else of the
// caller closed, as spawnProgram's file actions and attributes do; errno of
// the first step that failed, or 0. `report` is the close-on-exec pipe end
// that carries a failure back; it ends as descriptor 3.
int prepareChild(const int sources[3], const int raised[3], const Streams &streams,
                 const sigset_t &callersMask, int report, int limit) {
    for (int target = 0; target < 3; ++target) {
        // A source among 0 to 2 was raised above them: never placed onto itself.
        const int source = raised[target] >= 0 ? raised[target] : sources[target];
        if (source >= 0 && dup2(source, target) < 0) {
            return errno;
        }
    }
    if (report != kFirstUnpassed && dup3(report, kFirstUnpassed, O_CLOEXEC) < 0) {
        return errno;
    }
    closeDescriptorsFrom(kFirstUnpassed + 1, limit);
    if (!streams.ownGroupAndDefaultSignals) {
        return sigprocmask(SIG_SETMASK, &callersMask, nullptr) == 0 ? 0 : errno;
    }
    if (setpgid(0, 0) != 0) {
        return errno;
    }
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        // Those that cannot be changed (SIGKILL, SIGSTOP, the C library's
        // own) keep what they have.
        sigaction(number, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    return sigprocmask(SIG_SETMASK, &none, nullptr) == 0 ? 0 : errno;
}

} // namespace

int descriptorLimit() {
    const long limit = sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < (1L << 20) ? static_cast<int>(limit) : 1 << 20;
}

void closeDescriptorsFrom(int first, int limit) {
#ifdef VANE_SPAWN_CLOSES_FROM
    if (close_range(static_cast<unsigned>(first), ~0U, 0) == 0) {
        return;
    }
#endif
    // Without close_range (an older kernel or C library): one at a time.
    for (int fd = first; fd < limit; ++fd) {
        close(fd);
    }
}

pid_t spawnProgramByFork(const char *path, char *const argv[], char *const envp[],
                         const Streams &streams) {
    const int sources[3] = {streams.in, streams.out, streams.err};
    int raised[3] = {-1, -1, -1};
    int report[2];
    if (!raiseStandardSources(sources, raised) || pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        closeRaised(raised);
        errno = error;
        return -1;
    }
    char *const *environment = envp != nullptr ? envp : environ;
    const int limit = descriptorLimit();
    // No handler of the caller's may run in the child before exec.
    sigset_t all;
    sigset_t callersMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &callersMask);
    const pid_t child = fork();
    if (child == 0) {
        int error = prepareChild(sources, raised, streams, callersMask, report[1], limit);
        if (error == 0) {
            execve(path, argv, environment);
            error = errno;
        }
        (void)!write(kFirstUnpassed, &error, sizeof error);
        _exit(127);
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &callersMask, nullptr);
    close(report[1]);
    closeRaised(raised);
    if (child < 0) {
        close(report[0]);
        errno = forkError;
        return -1;
    }
    // The pipe ends at exec; what comes before is why the program never ran.
    int error = 0;
    ssize_t got;
    do {
        got = read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        errno = error;
        return -1;
    }
    return child;
}

pid_t spawnProgram(const char *path, char *const argv[], char *const envp[],
                   const Streams &streams) {
#ifndef VANE_SPAWN_CLOSES_FROM
    return spawnProgramByFork(path, argv, envp, streams);
#else
    const int sources[3] = {streams.in, streams.out, streams.err};
    int raised[3] = {-1, -1, -1};
    int error = raiseStandardSources(sources, raised) ? 0 : errno;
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
            if (error == 0) {
                error = posix_spawn_file_actions_addclosefrom_np(&actions, kFirstUnpassed);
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
    closeRaised(raised);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return child;
#endif
}

} // namespace spawning
