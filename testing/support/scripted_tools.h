#pragma once

#include "testing/support/fake_tools.h"

#include <chrono>
#include <string>
#include <vector>

namespace vanetest {

// A stand-in for asr that plays a script step by step: pieces of standard
// output (each one write, so a line can be split across writes), error
// texts, pauses between them, and at the end an exit status or a hang. It is
// installed at root + toolPath for code running under HALCYRA_ROOT=root and
// journals its calls like FakeTool. Every builder call reinstalls it.
class ScriptedAsr {
public:
    explicit ScriptedAsr(const std::string &root, const std::string &toolPath = "/usr/sbin/asr");
    ScriptedAsr(const ScriptedAsr &) = delete;
    ScriptedAsr &operator=(const ScriptedAsr &) = delete;

    ScriptedAsr &print(const std::string &text);
    ScriptedAsr &printError(const std::string &text);
    ScriptedAsr &pause(std::chrono::milliseconds pause);
    // Ends with this status (0 when never called).
    ScriptedAsr &exitWith(int status);
    // After the steps so far, waits until killed, with a second program of
    // its process group waiting too.
    ScriptedAsr &hang();
    // Forgets every step.
    ScriptedAsr &clear();

    // The progress lines asr prints for one volume: "PSTT", a "PINF" per
    // percentage, "PSTP".
    static std::string volumeLines(const std::vector<int> &percents);

    std::vector<std::vector<std::string>> calls() const;
    // The process id of the last started run, or -1 before it has started.
    long lastPid() const;
    // Its process group, read while it runs: -1 when it is not running.
    long lastProcessGroup() const;

private:
    void install();

    std::string m_path;
    std::string m_dataDir;
    std::vector<std::string> m_steps;
    int m_pieces = 0;
    int m_status = 0;
    bool m_hang = false;
};

// A stand-in for the system log tool: prints the given lines, of which
// inodeLine() ones name an inode the way the kernel logs it, and ends with
// the given status. Installed at root + "/usr/bin/log".
class ScriptedLog {
public:
    explicit ScriptedLog(const std::string &root);

    ScriptedLog &lines(const std::vector<std::string> &lines, int status = 0);
    // A kernel line that names the inode, as the system log shows a file
    // system error on the target.
    static std::string inodeLine(const std::string &inode);

    std::vector<std::vector<std::string>> calls() const { return m_tool.calls(); }

private:
    FakeTool m_tool;
};

// Whether any process that has not ended (zombies count as ended) belongs to
// the process group.
bool processGroupAlive(long processGroup);

} // namespace vanetest
