#pragma once

#include <string>
#include <vector>

namespace vanetest {

// What a fake tool prints and how it exits.
struct ToolAnswer {
    std::string out;
    std::string err;
    int status = 0;
};

// A scripted stand-in for one command-line tool, installed as an executable
// shell script at root + toolPath (e.g. root + "/usr/sbin/diskutil"), so that
// code running under HALCYRA_ROOT=root finds it in place of the real tool.
// It answers each exact argument list with canned output, error output and
// exit status, anything else with the default answer, and journals every
// call. Its data lives in root + "/.fake-tools/".
class FakeTool {
public:
    // Installs the tool with no scripted answers; its default answer says so
    // on standard error and exits with 1.
    FakeTool(const std::string &root, const std::string &toolPath);
    FakeTool(const FakeTool &) = delete;
    FakeTool &operator=(const FakeTool &) = delete;

    // The answer for exactly these arguments (those after the program name).
    // Answers given for the same arguments again are used in turn, one per
    // call; the last one then repeats.
    FakeTool &on(const std::vector<std::string> &args, const ToolAnswer &answer);
    // The answer for any other argument list.
    FakeTool &otherwise(const ToolAnswer &answer);

    // Every call so far, oldest first: its arguments after the program name.
    std::vector<std::vector<std::string>> calls() const;
    void clearCalls();

    // The installed executable.
    const std::string &path() const { return m_path; }

private:
    // An answer as the script gives it: its files hold the texts.
    struct Stored {
        std::string name;
        bool hasOut = false;
        bool hasErr = false;
        int status = 0;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Stored> answers;
    };

    Stored store(const std::string &name, const ToolAnswer &answer);
    void install();

    std::string m_path;
    std::string m_dataDir;
    std::vector<Case> m_cases;
    Stored m_default;
};

} // namespace vanetest
