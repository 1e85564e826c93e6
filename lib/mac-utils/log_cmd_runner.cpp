/*
 * Runs the filled "log-show-with-filter" command line for a time window, reads its standard output
 * and error output together through non-blocking pipes, and copies each completed output line into
 * the log "log_show". executeLogCmd clears the per-run state, starts the command with
 * Executor::popen2 and hands both streams to runCommand. runCommand loops on pipes::waitReadable
 * until both streams have ended, or until an abort or an error stops the process. Output chunks go
 * to addLogStr, which splits them at line breaks, keeps an unfinished tail in m_pending and
 * matches each whole line against m_pattern. Error output accumulates in m_errorText and is logged
 * once at the end. The compiled pattern is kept across runs and rebuilt only when the pattern text
 * changes.
 */
#include "lib/mac-utils/log_cmd_runner.h"

#include "core/lib/log/logger.h"
#include "lib/mac-utils/command_pipes.h"
#include "lib/mac-utils/command_template.h"

#include <cerrno>
#include <cstdio>

// Log lines of this unit carry the source name "log-cmd-runner".
#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "log-cmd-runner"

namespace {

const char kComponent[] = "asr_cmd_debug";
const char kLogName[] = "log_show";
// A line of exactly 4096 bytes is still matched; one byte more and it is only logged.
const size_t kLongestMatchedLine = 4096;

} // namespace

// The pattern is compiled lazily in addLogStr, so an invalid pattern is not reported here and the
// return is always 0.
int LogCmdRunner::setPatternCheck(const std::string &pattern) {
    m_pattern = pattern;
    return 0;
}

// Holds the results of the latest run only, since executeLogCmd clears them before starting the
// command.
std::vector<std::string> LogCmdRunner::getFoundResults() {
    return m_results;
}

int LogCmdRunner::executeLogCmd(long long from, long long to) {
    // An abort requested before the call stops the command from starting at all, and the results
    // of the previous run are left in place.
    if (m_executor.isAbort()) {
        VANE_LOG(INFO, kComponent, "log cmd abort, stop it");
        return -1;
    }
    const std::string command = CommandTemplate::getInstance().getFilledCommand(
        "log-show-with-filter", std::to_string(from), std::to_string(to));
    VANE_LOG_TO(kLogName, INFO, kComponent,
                "================start run collect log with command "
                "'%s'================",
                command.c_str());
    // Per-run state is reset only after the abort check, so a new run never sees a tail, error
    // text or result left by an earlier one.
    m_pending.clear();
    m_errorText.clear();
    m_results.clear();

    int result = -1;
    int pid = -1;
    const std::pair<FILE *, FILE *> streams = Executor::popen2(command, "r", pid);
    // When popen2 fails there is no process to stop; result stays -1, and any stream that did open
    // is closed at the common end below.
    if (streams.first == nullptr || streams.second == nullptr) {
        VANE_LOG(ERROR, kComponent, "failed to execute cmd");
    } else if (!pipes::setNonBlocking(fileno(streams.first)) ||
               !pipes::setNonBlocking(fileno(streams.second))) {
        VANE_LOG(ERROR, kComponent, "Cannot set file fd to nonblocking");
        Executor::terminateProccess(pid);
    } else {
        try {
            result = runCommand(streams.first, streams.second, pid);
        } catch (...) {
            // A bad pattern throws from the matching: the caller gets the
            // exception, but the command does not outlive the call.
            Executor::terminateProccess(pid);
            fclose(streams.first);
            fclose(streams.second);
            throw;
        }
    }

    // A final line without a trailing line break is still in m_pending when the command ends; it
    // is logged here but never matched.
    if (!m_pending.empty()) {
        Logger::LogMsg(kLogName, Logger::LEVEL_INFO, kComponent, "%s", m_pending.c_str());
    }
    if (!m_errorText.empty()) {
        Logger::LogMsg(kLogName, Logger::LEVEL_ERROR, kComponent, "%s", m_errorText.c_str());
    }
    if (streams.first != nullptr) {
        fclose(streams.first);
    }
    if (streams.second != nullptr) {
        fclose(streams.second);
    }
    return result;
}

int LogCmdRunner::runCommand(FILE *out, FILE *err, int pid) {
    const int outFd = fileno(out);
    const int errFd = fileno(err);
    bool outEnded = false;
    bool errEnded = false;
    for (;;) {
        if (m_executor.isAbort()) {
            VANE_LOG(ERROR, kComponent, "terminate log show process");
            Executor::terminateProccess(pid);
            return -1;
        }
        int readable[2];
        const int ready = pipes::waitReadable(outFd, outEnded, errFd, errEnded, readable);
        if (ready < 0) {
            VANE_LOG(ERROR, kComponent, "select error while execute command, errno '%d'", errno);
            Executor::terminateProccess(pid);
            return -1;
        }
        // Each of the first `ready` entries of readable is one of the two descriptors; End marks
        // only that stream, and looping goes on until the other one ends too.
        for (int k = 0; k < ready; ++k) {
            const bool isOut = readable[k] == outFd;
            std::string text;
            const pipes::ReadState state = pipes::readChunk(readable[k], text);
            if (state == pipes::ReadState::End) {
                (isOut ? outEnded : errEnded) = true;
            } else if (state == pipes::ReadState::Failed) {
                VANE_LOG(ERROR, kComponent, "read with error number %d", errno);
                Executor::terminateProccess(pid);
                return -1;
            } else if (state == pipes::ReadState::Data) {
                if (isOut) {
                    addLogStr(text);
                } else {
                    m_errorText += text;
                }
            }
        }
        if (outEnded && errEnded) {
            return Executor::getProcessResult(pid);
        }
    }
}

// Chunks may split lines anywhere: "ab" then "c\nd" log and match "abc" and keep "d" pending for
// the next chunk.
void LogCmdRunner::addLogStr(std::string text) {
    m_pending += text;
    size_t newline;
    while ((newline = m_pending.find('\n')) != std::string::npos) {
        const std::string line = m_pending.substr(0, newline);
        m_pending.erase(0, newline + 1);
        // The library's matcher recurses once per character of the line, so a
        // line of some ten thousand bytes (anything may log one) would end the
        // process; such lines are logged but not matched.
        if (!m_pattern.empty() && line.size() <= kLongestMatchedLine) {
            // Recompiled only when m_pattern differs from the text last compiled; a
            // std::regex_error from the constructor propagates to executeLogCmd, which stops the
            // command and rethrows.
            if (!m_regex || m_regexSource != m_pattern) {
                m_regex.reset();
                m_regex = std::make_unique<std::regex>(m_pattern, std::regex::ECMAScript);
                m_regexSource = m_pattern;
            }
            std::smatch match;
            if (std::regex_match(line, match, *m_regex)) {
                // Each whole-line match adds one entry: the first group's text, or an empty string
                // when the pattern has no group or that group did not take part.
                m_results.push_back(match.size() > 1 && match[1].matched ? match[1].str()
                                                                         : std::string());
            }
        }
        Logger::LogMsg(kLogName, Logger::LEVEL_INFO, kComponent, "%s", line.c_str());
    }
}
