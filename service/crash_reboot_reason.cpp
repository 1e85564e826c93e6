#include "service/crash_reboot_reason.h"

#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/executor.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

// In the order they run; each may find nothing, which only shows in the log.
const char *const kQueries[] = {
    "log-show-shutdown-cause", "log-show-service-crash", "log-show-service-kill",
    "list-panic-diag-files",   "list-daemon-diag-files",
};

std::mutex g_mutex;
std::condition_variable g_idle;
int g_running = 0;

} // namespace

void checkCrashAndRebootReason() {
    Executor executor;
    for (const char *key : kQueries) {
        const std::string command = CommandTemplate::getInstance().getFilledCommand(key);
        executor.executeCmd(command, 1, 0, true, false);
    }
}

void startCrashAndRebootReason() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_running;
    }
    auto done = [] {
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_running;
        g_idle.notify_all();
    };
    try {
        std::thread([done] {
            checkCrashAndRebootReason();
            done();
        }).detach();
    } catch (const std::system_error &) {
        // Only a record for the log is lost.
        done();
    }
}

bool waitForCrashAndRebootReason(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_idle.wait_for(lock, patience, [] { return g_running == 0; });
}
