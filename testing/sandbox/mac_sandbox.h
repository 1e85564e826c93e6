#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vanetest {

// A sandbox that plays a Mac: a root folder (what HALCYRA_ROOT names), the
// Mac's tools installed in it as the multi-call tool client, and macsimd
// running on a fixture Mac. Start and stop set HALCYRA_ROOT to the root for
// their own duration only; whoever runs code in the sandbox sets it too.
class MacSandbox {
public:
    explicit MacSandbox(std::string root);
    MacSandbox(const MacSandbox &) = delete;
    MacSandbox &operator=(const MacSandbox &) = delete;

    // The fixture file of a fixture Mac ("apple-silicon", "intel", ...); a
    // name with a slash or ending in .json is taken as a path.
    static std::string fixturePath(const std::string &nameOrPath);
    // Where the tool client goes, as the Mac's paths.
    static const std::vector<std::string> &toolPaths();

    // Creates the root with the Mac's system folders, installs the tools and
    // starts macsimd. An empty fixture continues from the state a previous
    // start left in the root.
    // Returns once macsimd answers.
    bool start(const std::string &fixture, std::string &error);
    // Asks macsimd to stop and waits for it to end. One that does not answer
    // the shutdown within kShutdownAnswerLimit, or does not end within
    // kExitLimit of its answer, is killed, and the stop fails saying so.
    // A sandbox whose macsimd is not running stops at once.
    bool stop(std::string &error);

    static constexpr std::chrono::milliseconds kShutdownAnswerLimit{5000};
    static constexpr std::chrono::milliseconds kExitLimit{5000};
    static constexpr std::chrono::milliseconds kKillLimit{2000};

    const std::string &root() const { return m_root; }
    int pid() const { return m_pid; }

private:
    bool layOutSystemFolders(std::string &error);
    bool installTools(std::string &error);
    int readPidFile() const;

    std::string m_root;
    int m_pid = -1;
    bool m_child = false;
};

} // namespace vanetest
