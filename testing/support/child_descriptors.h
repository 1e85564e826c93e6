#pragma once

// What the programs a process starts hold of that process's descriptors.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vanetest {

// A file and one end of a connected socket pair, both held open across exec
// (not close-on-exec), as a careless open of the caller's would be, or a
// descriptor the caller was itself started with. Closed when the object goes.
class InheritableDescriptors {
public:
    // The file is made in `folder`.
    explicit InheritableDescriptors(const std::string &folder);
    ~InheritableDescriptors();
    InheritableDescriptors(const InheritableDescriptors &) = delete;
    InheritableDescriptors &operator=(const InheritableDescriptors &) = delete;

    bool ok() const { return m_file >= 0 && m_sockets[0] >= 0; }
    int file() const { return m_file; }
    int socket() const { return m_sockets[0]; }

private:
    int m_file = -1;
    int m_sockets[2] = {-1, -1};
};

// A command line that prints the descriptors of the program that runs it,
// as `ls -l` shows /proc/self/fd; read by descriptorsAboveStandard.
constexpr const char *kListOwnDescriptors = "ls -l /proc/self/fd";

// From what kListOwnDescriptors printed: each descriptor above 2 and what it
// leads to, but the listing's own open folder.
std::map<int, std::string> descriptorsAboveStandard(const std::string &listing);

// A run of one of the Mac's tools as it noted itself (see
// macsim::toolDescriptorRecordPath): its name, its pid and its ancestors',
// and each descriptor above 2 it was started with ("7 -> socket:[123]").
struct ToolRun {
    std::string tool;
    std::vector<pid_t> pids;
    std::vector<std::string> descriptors;
};
// The runs noted in `record` (the note file of the sandbox's tools).
std::vector<ToolRun> readToolRuns(const std::string &record);

// Whether a process whose command name is `name` runs (not a zombie) below
// the process `ancestor`.
bool runsBelow(pid_t ancestor, const std::string &name);

// Watches the descendants of `parent` (a daemon under test) for descriptors
// that are `parent`'s: about 10 times a second the sockets, files and folders
// of each one that runs a program (not a copy of `parent` before its exec)
// are compared (device and inode) with the files and folders `parent` holds
// and the sockets it has held at any look. Pipes and devices are left out: a
// shell keeps copies of the pipes it was given while it redirects, and
// programs open the same devices. The Mac's tools of the sandbox, which most
// commands run, note what they were started with in `toolRecord`, which the
// watch makes unless it is there (a test makes it first to have the notes
// from the daemon's start on): that catches even a run that ends between two
// looks, and any descriptor above 2 there is one the tool should not have.
class ChildDescriptorWatch {
public:
    ChildDescriptorWatch(pid_t parent, std::string toolRecord);
    ~ChildDescriptorWatch();
    ChildDescriptorWatch(const ChildDescriptorWatch &) = delete;
    ChildDescriptorWatch &operator=(const ChildDescriptorWatch &) = delete;

    struct Findings {
        size_t children = 0; // distinct descendants seen at a look
        size_t toolRuns = 0; // runs of the Mac's tools started under `parent`
        // One line per descriptor a descendant held that it should not:
        // "asr (pid 812): 7 -> socket:[40417]".
        std::vector<std::string> held;
    };
    // Ends the looks and reads the tools' notes.
    Findings finish();

    // After `parent` has ended: each program started below it that still
    // runs ("asr (pid 812)"), whether the looks saw it below `parent` (an
    // orphan stays there) or a run of the Mac's tools noted `parent` among
    // its ancestors. Looks once more first; the looks go on.
    std::vector<std::string> stillRunning();

private:
    void lookNowAndThen();
    void look();
    // Below `m_parent` by the table of the last look (`m_lookMutex` held).
    std::vector<pid_t> descendantsLocked();

    const pid_t m_parent;
    const std::string m_toolRecord;
    // Held through a look: the watch's thread and stillRunning() both look.
    std::mutex m_lookMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::pair<dev_t, ino_t> m_parentProgram{0, 0};
    std::map<pid_t, pid_t> m_parentOf; // of every process at the last look (m_lookMutex)
    std::set<std::pair<dev_t, ino_t>> m_parentSockets;
    std::set<pid_t> m_children;
    std::set<std::string> m_held;
    std::thread m_thread;
};

} // namespace vanetest
