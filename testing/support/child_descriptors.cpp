#include "testing/support/child_descriptors.h"

#include "testing/support/temp_dir.h"

#include <json/json.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>

namespace vanetest {

namespace {

// The numbers of the entries of a /proc folder that are numbers.
std::vector<long> numberedEntries(const std::string &folder) {
    std::vector<long> numbers;
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (const dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0') {
                numbers.push_back(number);
            }
        }
        ::closedir(dir);
    }
    return numbers;
}

std::string linkTarget(const std::string &path) {
    char target[4096];
    const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
    return std::string(target, size > 0 ? static_cast<size_t>(size) : 0);
}

// The parent of `pid` (0 when it is gone), its command name and its state.
pid_t parentOf(pid_t pid, std::string *name = nullptr, char *state = nullptr) {
    char buffer[1024];
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t size = fd < 0 ? -1 : ::read(fd, buffer, sizeof buffer);
    if (fd >= 0) {
        ::close(fd);
    }
    const std::string text(buffer, size > 0 ? static_cast<size_t>(size) : 0);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) {
        return 0;
    }
    if (name != nullptr) {
        *name = text.substr(open + 1, close - open - 1);
    }
    if (state != nullptr) {
        *state = text[close + 2];
    }
    return static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

// Descriptors above 2 of `pid` that lead to a socket, a file or a folder:
// the number, the object, whether it is a socket, and the target.
struct Held {
    int fd;
    std::pair<dev_t, ino_t> object;
    bool socket;
    std::string target;
};

std::vector<Held> comparableDescriptors(pid_t pid) {
    std::vector<Held> held;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const long fd : numberedEntries(folder)) {
        const std::string path = folder + "/" + std::to_string(fd);
        struct stat info;
        if (fd <= STDERR_FILENO || ::stat(path.c_str(), &info) != 0 ||
            !(S_ISSOCK(info.st_mode) || S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
            continue;
        }
        held.push_back({static_cast<int>(fd),
                        {info.st_dev, info.st_ino},
                        S_ISSOCK(info.st_mode),
                        linkTarget(path)});
    }
    return held;
}

} // namespace

InheritableDescriptors::InheritableDescriptors(const std::string &folder) {
    m_file = ::open((folder + "/held-across-exec").c_str(), O_RDWR | O_CREAT, 0600);
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, m_sockets) != 0) {
        m_sockets[0] = m_sockets[1] = -1;
    }
}

InheritableDescriptors::~InheritableDescriptors() {
    for (const int fd : {m_file, m_sockets[0], m_sockets[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

std::map<int, std::string> descriptorsAboveStandard(const std::string &listing) {
    // Lines of `ls -l`: "lrwx------ 1 root root 64 Jan 1 00:00 7 -> socket:[123]".
    std::map<int, std::string> found;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        const size_t space = line.rfind(' ', arrow - 1);
        const int fd = std::atoi(line.c_str() + (space == std::string::npos ? 0 : space + 1));
        const std::string target = line.substr(arrow + 4);
        const bool ownListing = target.compare(0, 6, "/proc/") == 0 && target.size() > 3 &&
                                target.compare(target.size() - 3, 3, "/fd") == 0;
        if (fd > STDERR_FILENO && !ownListing) {
            found[fd] = target;
        }
    }
    return found;
}

std::vector<ToolRun> readToolRuns(const std::string &record) {
    std::vector<ToolRun> runs;
    std::istringstream lines(readFile(record));
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
        Json::Value noted;
        std::string errors;
        std::istringstream text(line);
        ToolRun run;
        if (!Json::parseFromStream(builder, text, &noted, &errors)) {
            run.tool = "(unreadable note)";
            run.descriptors.push_back(line);
            runs.push_back(run);
            continue;
        }
        run.tool = noted["tool"].asString();
        for (const Json::Value &pid : noted["pids"]) {
            run.pids.push_back(static_cast<pid_t>(pid.asInt()));
        }
        for (const Json::Value &descriptor : noted["descriptors"]) {
            run.descriptors.push_back(std::to_string(descriptor["fd"].asInt()) + " -> " +
                                      descriptor["target"].asString());
        }
        runs.push_back(run);
    }
    return runs;
}

bool runsBelow(pid_t ancestor, const std::string &name) {
    std::map<pid_t, pid_t> parents;
    std::vector<pid_t> named;
    for (const long number : numberedEntries("/proc")) {
        const pid_t pid = static_cast<pid_t>(number);
        std::string command;
        char state = 0;
        parents[pid] = parentOf(pid, &command, &state);
        if (command == name && state != 'Z') {
            named.push_back(pid);
        }
    }
    for (const pid_t pid : named) {
        for (pid_t up = pid; up > 1 && parents.count(up) != 0; up = parents[up]) {
            if (parents[up] == ancestor) {
                return true;
            }
        }
    }
    return false;
}

ChildDescriptorWatch::ChildDescriptorWatch(pid_t parent, std::string toolRecord)
    : m_parent(parent), m_toolRecord(std::move(toolRecord)) {
    struct stat program;
    if (::stat(("/proc/" + std::to_string(m_parent) + "/exe").c_str(), &program) == 0) {
        m_parentProgram = {program.st_dev, program.st_ino};
    }
    const int made = ::open(m_toolRecord.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) {
        ::close(made);
    }
    m_thread = std::thread([this] { lookNowAndThen(); });
}

ChildDescriptorWatch::~ChildDescriptorWatch() {
    finish();
}

void ChildDescriptorWatch::lookNowAndThen() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        lock.unlock();
        look();
        lock.lock();
        // A look costs a few milliseconds on a loaded machine; the tools'
        // notes catch the runs that fall between two.
        m_wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stop; });
    }
}

void ChildDescriptorWatch::look() {
    std::lock_guard<std::mutex> looking(m_lookMutex);
    // The parent first: a descriptor it hands on by mistake is its own then.
    std::vector<Held> parentHeld = comparableDescriptors(m_parent);
    // A process's parent is read once: a look reads only those that are new
    // since the last one (most are the other tests' and never the parent's).
    // An orphan stays below the parent that started it.
    std::map<pid_t, pid_t> parents;
    for (const long pid : numberedEntries("/proc")) {
        const auto known = m_parentOf.find(static_cast<pid_t>(pid));
        parents[static_cast<pid_t>(pid)] =
            known != m_parentOf.end() ? known->second : parentOf(static_cast<pid_t>(pid));
    }
    m_parentOf.swap(parents);
    const std::vector<pid_t> descendants = descendantsLocked();
    // A socket's inode number is not given again soon: one the parent ever
    // held is its. A file's is, once the file is gone: only those it holds
    // now are compared.
    std::set<std::pair<dev_t, ino_t>> parentFiles;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Held &held : parentHeld) {
        (held.socket ? m_parentSockets : parentFiles).insert(held.object);
    }
    for (const pid_t child : descendants) {
        // A copy of the parent on its way to a program (between a fork or
        // the spawn's clone and exec) still holds all it had, as it must.
        struct stat program;
        if (::stat(("/proc/" + std::to_string(child) + "/exe").c_str(), &program) == 0 &&
            program.st_dev == m_parentProgram.first && program.st_ino == m_parentProgram.second) {
            continue;
        }
        m_children.insert(child);
        std::string name;
        parentOf(child, &name);
        for (const Held &held : comparableDescriptors(child)) {
            if ((held.socket ? m_parentSockets : parentFiles).count(held.object) != 0) {
                m_held.insert(name + " (pid " + std::to_string(child) +
                              "): " + std::to_string(held.fd) + " -> " + held.target);
            }
        }
    }
}

std::vector<pid_t> ChildDescriptorWatch::descendantsLocked() {
    std::map<pid_t, std::vector<pid_t>> childrenOf;
    for (const auto &entry : m_parentOf) {
        childrenOf[entry.second].push_back(entry.first);
    }
    // A pid reused between two reads of the table must not make a loop.
    std::vector<pid_t> descendants = childrenOf[m_parent];
    std::set<pid_t> seen(descendants.begin(), descendants.end());
    for (size_t i = 0; i < descendants.size(); ++i) {
        for (const pid_t below : childrenOf[descendants[i]]) {
            if (seen.insert(below).second) {
                descendants.push_back(below);
            }
        }
    }
    return descendants;
}

std::vector<std::string> ChildDescriptorWatch::stillRunning() {
    look();
    std::set<pid_t> below;
    {
        std::lock_guard<std::mutex> looking(m_lookMutex);
        const std::vector<pid_t> descendants = descendantsLocked();
        below.insert(descendants.begin(), descendants.end());
    }
    std::map<pid_t, std::string> expectedName;
    for (const ToolRun &run : readToolRuns(m_toolRecord)) {
        if (run.pids.size() > 1 &&
            std::find(run.pids.begin() + 1, run.pids.end(), m_parent) != run.pids.end()) {
            below.insert(run.pids[0]);
            // A noted pid given again since holds another program.
            expectedName[run.pids[0]] = run.tool;
        }
    }
    std::vector<std::string> running;
    for (const pid_t pid : below) {
        std::string name;
        char state = 0;
        if (parentOf(pid, &name, &state) == 0 || state == 'Z') {
            continue;
        }
        // The kernel keeps the first 15 characters of a command name.
        const auto expected = expectedName.find(pid);
        if (expected != expectedName.end() && expected->second.substr(0, 15) != name) {
            continue;
        }
        running.push_back(name + " (pid " + std::to_string(pid) + ")");
    }
    return running;
}

ChildDescriptorWatch::Findings ChildDescriptorWatch::finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    Findings findings;
    findings.children = m_children.size();
    findings.held.assign(m_held.begin(), m_held.end());
    for (const ToolRun &run : readToolRuns(m_toolRecord)) {
        // Unreadable notes have no pids and are counted in.
        if (!run.pids.empty() &&
            std::find(run.pids.begin(), run.pids.end(), m_parent) == run.pids.end()) {
            continue;
        }
        ++findings.toolRuns;
        const std::string who =
            run.tool + " (pid " + (run.pids.empty() ? "?" : std::to_string(run.pids[0])) + ")";
        for (const std::string &descriptor : run.descriptors) {
            findings.held.push_back(who + " started with " + descriptor);
        }
    }
    return findings;
}

} // namespace vanetest
