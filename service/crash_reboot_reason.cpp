#include "service/crash_reboot_reason.h"

#include "lib/mac-utils/command_template.h"
#include "lib/mac-utils/executor.h"
#include "lib/mac-utils/shell_quote.h"
#include "macsim/host_root.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// In the order they run; each may find nothing, which only shows in the log.
const char *const kQueries[] = {
    "log-show-shutdown-cause", "log-show-service-crash", "log-show-service-kill",
    "list-panic-diag-files",   "list-daemon-diag-files",
};

// The Mac's crash-report folder, which the two listings name.
const char kReportFolder[] = "/Library/Logs/DiagnosticReports";

// The query's command line, its fixed folder under the root folder: the
// listings look where the Mac keeps its reports, in a sandbox its own copy.
std::string rooted(std::string command) {
    const std::string folder = macsim::hostPath(kReportFolder);
    const size_t at = command.find(kReportFolder);
    if (at != std::string::npos && folder != kReportFolder) {
        command.replace(at, sizeof(kReportFolder) - 1, shell::quote(folder));
    }
    return command;
}

std::mutex g_mutex;
std::condition_variable g_idle;
int g_running = 0;
// Set by stopCrashAndRebootReason: no further query starts, and the running
// ones are aborted.
bool g_stopping = false;
std::vector<Executor *> g_executors;

} // namespace

void checkCrashAndRebootReason() {
    Executor executor;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_stopping) {
            return;
        }
        g_executors.push_back(&executor);
    }
    for (const char *key : kQueries) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_stopping) {
                break;
            }
        }
        const std::string command = rooted(CommandTemplate::getInstance().getFilledCommand(key));
        executor.executeCmd(command, 1, 0, true, false);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_executors.erase(std::find(g_executors.begin(), g_executors.end(), &executor));
}

void startCrashAndRebootReason() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stopping = false;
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

void stopCrashAndRebootReason() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stopping = true;
    for (Executor *executor : g_executors) {
        executor->setAbort(true);
    }
}

bool waitForCrashAndRebootReason(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_idle.wait_for(lock, patience, [] { return g_running == 0; });
}
