#pragma once

#include "lib/mac-utils/executor.h"

#include <memory>
#include <regex>
#include <string>
#include <vector>

// Copies what macOS logged about disks and the kernel in a time window into
// the log "log_show", and collects from every line that matches a pattern as
// a whole the text of the pattern's first group. Lines longer than 4 KiB
// are copied but not matched.
class LogCmdRunner {
public:
    // An ECMAScript regular expression; empty for none. An invalid one makes
    // the next executeLogCmd throw std::regex_error (after the command has
    // been stopped).
    int setPatternCheck(const std::string &pattern);
    std::vector<std::string> getFoundResults();

    // Runs the log command for [from, to] (seconds since the epoch): the exit
    // status, or -1 on abort or failure.
    int executeLogCmd(long long from, long long to);
    // Takes one chunk of the command's output.
    void addLogStr(std::string text);

    // Stop a run from another thread.
    void setAbort(bool abort) { m_executor.setAbort(abort); }
    bool isAbort() { return m_executor.isAbort(); }

private:
    int runCommand(FILE *out, FILE *err, int pid);

    Executor m_executor;
    std::string m_pending;
    std::string m_errorText;
    std::string m_pattern;
    std::vector<std::string> m_results;

    // The compiled pattern and the text it was compiled from.
    std::unique_ptr<std::regex> m_regex;
    std::string m_regexSource;
};
