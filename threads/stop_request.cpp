/*
 * A process-wide flag kept in a lock-free atomic so that a signal handler may set it; setting,
 * reading and clearing all act on that one value.
 */
#include "threads/stop_request.h"

#include <atomic>

namespace vanenvk {
namespace {

std::atomic<int> g_stopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "written from a signal handler");

} // namespace

void RequestProcessStop() noexcept {
    g_stopRequested.store(1);
}

bool IsProcessStopRequested() noexcept {
    return g_stopRequested.load() != 0;
}

void ClearProcessStopRequest() noexcept {
    g_stopRequested.store(0);
}

} // namespace vanenvk
