#pragma once

// The Mac lock guards the simulated Mac's description: a tool or call holds
// it while it reads or changes the Mac, and lets go of it for block I/O
// through the storage stack. That I/O is served by the kernel extension's
// daemon, which may hold it (write blocking) as long as it likes and may
// itself wait for an answer of macsimd meanwhile; on a Mac, too, a copy of
// asr holds up no other tool or system call.

#include <mutex>
#include <string>

namespace macsimd {

// Set by the server for the tool or call on its thread: the Mac lock it
// holds and the socket of its caller.
class MacLockScope {
public:
    MacLockScope(std::unique_lock<std::mutex> &lock, int callerFd);
    ~MacLockScope();
    MacLockScope(const MacLockScope &) = delete;
    MacLockScope &operator=(const MacLockScope &) = delete;
};

// Lets go of the Mac lock this thread holds (if any) for its own lifetime.
// Pointers and references into the description taken before may dangle
// afterwards (a disk that went drops whole arrays): find what is still
// needed again by its id or UUID.
class MacUnlocked {
public:
    MacUnlocked();
    ~MacUnlocked();
    MacUnlocked(const MacUnlocked &) = delete;
    MacUnlocked &operator=(const MacUnlocked &) = delete;

private:
    std::unique_lock<std::mutex> *m_lock = nullptr;
};

// A disk of the storage stack that one tool or call at a time changes
// through the block path, for its whole run: a copy of asr picks its region
// of the container and rewrites the container's volumes at its end, and
// superblocks must land in the order they were made. Taken with the Mac lock
// held; waiting for it lets go of the lock, so find the Mac's parts again
// after it. Not re-entrant. An empty disk claims nothing.
class StoreClaim {
public:
    explicit StoreClaim(const std::string &disk);
    ~StoreClaim();
    StoreClaim(const StoreClaim &) = delete;
    StoreClaim &operator=(const StoreClaim &) = delete;

    // False when the caller hung up while this waited: nothing is claimed,
    // and the tool ends.
    bool held() const { return m_held; }

private:
    std::string m_disk;
    bool m_held = false;
};

} // namespace macsimd
