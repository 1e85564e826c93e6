/*
 * Reads Linux /proc to measure another process: per-thread CPU time from each task's schedstat,
 * its thread count and its peak resident memory. A caller snapshots threadCpuSeconds and later
 * passes that map to cpuSecondsSince to get only the time run in between. It also forks children,
 * either an idle sleeper or a program, and polls for a child's socket file.
 */
#include "process_probe.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vanebench {

std::map<pid_t, double> threadCpuSeconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<pid_t, double> threads;
    DIR *folder = ::opendir(tasks.c_str());
    if (folder == nullptr) {
        return threads;
    }
    // Dot entries are skipped. A thread that exits between readdir and the open fails the read and
    // is left out rather than counted as zero.
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ran = 0;
        if (in >> ran) {
            // The first schedstat field is nanoseconds spent on the CPU, so 2500000000 becomes 2.5
            // seconds.
            threads[static_cast<pid_t>(std::stol(entry->d_name))] = static_cast<double>(ran) / 1e9;
        }
    }
    ::closedir(folder);
    return threads;
}

double cpuSeconds(pid_t pid) {
    double total = 0;
    for (const auto &thread : threadCpuSeconds(pid)) {
        total += thread.second;
    }
    return total;
}

double cpuSecondsSince(pid_t pid, const std::map<pid_t, double> &before) {
    double total = 0;
    for (const auto &thread : threadCpuSeconds(pid)) {
        const auto earlier = before.find(thread.first);
        // A thread absent from before counts in full, and one gone since counts nothing: before
        // {10: 1.0, 11: 0.5} and now {10: 1.4, 12: 0.2} give 0.4 + 0.2 = 0.6.
        total += thread.second - (earlier != before.end() ? earlier->second : 0.0);
    }
    return total;
}

int threadCount(pid_t pid) {
    int count = 0;
    DIR *folder = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (folder == nullptr) {
        return 0;
    }
    while (const dirent *entry = ::readdir(folder)) {
        count += entry->d_name[0] != '.';
    }
    ::closedir(folder);
    return count;
}

uint64_t peakRssBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            uint64_t kib = 0;
            in >> kib;
            return kib * 1024;
        }
        std::getline(in, key);
    }
    return 0;
}

pid_t spawnOncePerSecond() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    return pid;
}

pid_t spawnProgram(const char *path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(path, path, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool waitForSocket(const std::string &path, pid_t pid) {
    // 3000 polls 20 ms apart make the one-minute bound; a child that has exited is reaped by this
    // waitpid.
    for (int i = 0; i < 3000; ++i) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace vanebench
