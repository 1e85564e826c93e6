/*
 * Polls kernel state for tests that cannot be told when something happens. waitUntil reruns a
 * condition every millisecond until a steady-clock deadline. waitUntilBlocked builds its condition
 * from the thread's /proc/self/task entry, named by the id that currentThreadId returns.
 * socketListening makes a single pass over the kernel's Unix socket table.
 */
#include "testing/support/wait.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vanetest {

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // The deadline is checked only after the condition has failed, so even a zero time-out
        // evaluates the condition once.
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

pid_t currentThreadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

namespace {

// True while the thread is asleep in the futex system call.
bool inFutexWait(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat(task + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return false;
    }
    // The state follows the parenthesised command name.
    const size_t close = line.rfind(')');
    // The stat line holds the id, then the name in parentheses, then the one-letter state.
    // Searching for the last ')' keeps a name that contains ')' from shifting the state, and only
    // 'S' counts as asleep.
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') {
        return false;
    }
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    return static_cast<bool>(syscallFile >> number) && number == SYS_futex;
}

} // namespace

bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout) {
    return waitUntil([tid] { return inFutexWait(tid); }, timeout);
}

bool socketListening(const std::string &path) {
    // Num RefCount Protocol Flags Type St Inode Path; a listening socket has
    // the accept-connections flag (0x10000) set.
    const unsigned long kAcceptConnections = 0x10000;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refCount, protocol, type, state, inode, bound;
        unsigned long flags = 0;
        if (!(fields >> num >> refCount >> protocol >> std::hex >> flags >> std::dec >> type >>
              state >> inode) ||
            !std::getline(fields >> std::ws, bound)) {
            continue;
        }
        if (bound == path && (flags & kAcceptConnections) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace vanetest
