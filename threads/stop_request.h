#pragma once

// The daemon's stop request, raised by its signal handler. Safe to raise from
// a signal handler; read by waits on the main thread that must not outlast a
// stop signal (the local request loop and whatever a request waits for).
namespace vanenvk {

void RequestProcessStop() noexcept;
bool IsProcessStopRequested() noexcept;
// For tests that raise it.
void ClearProcessStopRequest() noexcept;

} // namespace vanenvk
