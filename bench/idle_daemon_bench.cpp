// How much CPU an idle daemon uses between two scheduled runs: the real
// norvane-backupd on a simulated Mac, holding one task with a weekly schedule
// whose next run is hours away, is watched for a minute (or the seconds given
// as the first argument). Beside it, over the same minute, a reference
// process that wakes once a second and does nothing else: the least a loop
// with a one-second pause can cost. The figures are shares of one core and
// their ratio; the daemon must sleep until its next event, not poll busily.
//
//   vane_idle_daemon_bench [seconds]

#include "process_probe.h"

#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

const char kSocket[] = "/tmp/norvane-nvq-backupd.sock";
const char kWorkingSpace[] = "/Library/Norvane/Halcyra/data";
constexpr auto kSettle = 5s;

void stopDaemon(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// A daily run twelve hours from now on every weekday: nothing is due while
// the daemon is watched.
TaskInfo weeklyTask() {
    const time_t now = std::time(nullptr);
    tm date{};
    gmtime_r(&now, &date);
    TaskInfo task;
    task.id = 1;
    task.task_uuid = "bench-weekly";
    task.name = "weekly";
    task.sched_content = R"({"schedule_setting_type": 1, "repeat_hour": 0, "run_hour": )" +
                         std::to_string((date.tm_hour + 12) % 24) +
                         R"(, "run_min": 0, "run_weekday": [0, 1, 2, 3, 4, 5, 6],)"
                         R"( "enable_backup_window": false})";
    return task;
}

} // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    vanetest::TempDir root;
    vanetest::ScopedEnv rootEnv("HALCYRA_ROOT", root.path());
    vanetest::MacSandbox sandbox(root.path());
    std::string error;
    if (!sandbox.start("apple-silicon", error)) {
        std::fprintf(stderr, "sandbox: %s\n", error.c_str());
        return 1;
    }
    ::mkdir((root.path() + "/tmp").c_str(), 0755);
    const std::string socket = root.path() + kSocket;

    // A first run makes the databases; the task and the server's calendar
    // are stored between the runs, as a linked daemon would have left them.
    pid_t daemon = vanebench::spawnProgram(VANE_DAEMON_BINARY);
    if (!vanebench::waitForSocket(socket, daemon)) {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    stopDaemon(daemon);
    const std::string database = root.path() + kWorkingSpace + "/system-db.sqlite";
    if (SystemDB::initialize(database) != 0 || SystemDB::updateAllTasks({weeklyTask()}) != 0 ||
        SystemDB::setConfig("server_timeoffset", "0") != 0 ||
        SystemDB::setConfig("server_timediff", "0") != 0) {
        std::fprintf(stderr, "cannot store the task in %s\n", database.c_str());
        return 1;
    }
    SystemDB::destroy();

    daemon = vanebench::spawnProgram(VANE_DAEMON_BINARY);
    if (!vanebench::waitForSocket(socket, daemon)) {
        std::fprintf(stderr, "the daemon did not start again\n");
        return 1;
    }
    const pid_t reference = vanebench::spawnOncePerSecond();
    std::this_thread::sleep_for(kSettle);

    const double daemonStart = vanebench::cpuSeconds(daemon);
    const double referenceStart = vanebench::cpuSeconds(reference);
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double daemonCpu = vanebench::cpuSeconds(daemon) - daemonStart;
    const double referenceCpu = vanebench::cpuSeconds(reference) - referenceStart;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const bool daemonAlive = ::waitpid(daemon, nullptr, WNOHANG) == 0;
    const int threads = vanebench::threadCount(daemon);

    ::kill(reference, SIGKILL);
    ::waitpid(reference, nullptr, 0);
    stopDaemon(daemon);
    sandbox.stop(error);

    if (!daemonAlive) {
        std::fprintf(stderr, "the daemon ended while watched\n");
        return 1;
    }
    std::printf("idle daemon, one weekly task, %.1f s watched\n", wall);
    std::printf("  daemon     %9.6f CPU s  %8.5f %% of one core  (%d threads)\n", daemonCpu,
                100.0 * daemonCpu / wall, threads);
    std::printf("  reference  %9.6f CPU s  %8.5f %% of one core  (one thread, wakes once a "
                "second)\n",
                referenceCpu, 100.0 * referenceCpu / wall);
    std::printf("  daemon / reference: %.1f\n", daemonCpu / std::max(referenceCpu, 1e-9));
    return 0;
}
