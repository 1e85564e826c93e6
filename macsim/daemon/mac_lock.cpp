#include "macsim/daemon/mac_lock.h"

#include <chrono>
#include <condition_variable>
#include <poll.h>
#include <set>

namespace macsimd {

namespace {

thread_local std::unique_lock<std::mutex> *t_lock = nullptr;
thread_local int t_callerFd = -1;

// The disks claimed now; guarded by the Mac lock.
struct Claims {
    std::set<std::string> disks;
    std::condition_variable released;
};

Claims &claims() {
    static Claims instance;
    return instance;
}

// A waiting tool looks at its caller this often.
const std::chrono::milliseconds kCallerCheck(100);

// The caller sends nothing after its request: anything readable on its
// socket is the hang-up.
bool callerGone() {
    if (t_callerFd < 0) {
        return false;
    }
    pollfd fds{t_callerFd, POLLIN | POLLRDHUP, 0};
    return ::poll(&fds, 1, 0) > 0;
}

} // namespace

MacLockScope::MacLockScope(std::unique_lock<std::mutex> &lock, int callerFd) {
    t_lock = &lock;
    t_callerFd = callerFd;
}

MacLockScope::~MacLockScope() {
    t_lock = nullptr;
    t_callerFd = -1;
}

MacUnlocked::MacUnlocked() {
    if (t_lock != nullptr && t_lock->owns_lock()) {
        m_lock = t_lock;
        m_lock->unlock();
    }
}

MacUnlocked::~MacUnlocked() {
    if (m_lock != nullptr) {
        m_lock->lock();
    }
}

StoreClaim::StoreClaim(const std::string &disk) {
    if (disk.empty() || t_lock == nullptr) {
        m_held = true;
        return;
    }
    Claims &all = claims();
    while (all.disks.count(disk) != 0) {
        if (callerGone()) {
            return;
        }
        all.released.wait_for(*t_lock, kCallerCheck);
    }
    all.disks.insert(disk);
    m_disk = disk;
    m_held = true;
}

StoreClaim::~StoreClaim() {
    if (!m_disk.empty()) {
        claims().disks.erase(m_disk);
        claims().released.notify_all();
    }
}

} // namespace macsimd
