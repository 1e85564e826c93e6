#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace vanetest {

// Polls until the condition holds; false once the time-out has passed. The
// limit only keeps a broken build from hanging the run: tests wait for what
// the code under test must bring about, never for a fixed time.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The calling thread's kernel id, for waitUntilBlocked.
pid_t currentThreadId();

// Waits until the thread `tid` of this process sleeps in a lock or condition
// wait (a futex). A test that must show that a call blocks starts it on its
// own thread, waits for this and only then checks that the call has not
// returned, instead of sleeping for a while and hoping.
bool waitUntilBlocked(pid_t tid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// True once a Unix socket bound at `path` has been put to listening. Its file
// appears at bind, a moment before: a client that connects in between is
// refused. Read from the kernel's table, so no probe connection reaches the
// listener.
bool socketListening(const std::string &path);

} // namespace vanetest
