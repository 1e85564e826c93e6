#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What Executor::executeCmd returns: the exit status of the last completed
// run (-1 when none completed: abort, time-out, failure to start or to read)
// and what that run wrote to standard output and standard error.
struct ExecuteResult {
    int exitCode = -1;
    std::string output;
    std::string errorOutput;
};

// Runs shell command lines with "/bin/sh -c" in a process group of their own.
// Each user of commands owns one, so that its abort flag stops exactly that
// user's command. Under HALCYRA_ROOT, absolute program paths of the line and
// the standard tool folders move into the sandbox (see popen2).
class Executor {
public:
    Executor() = default;

    // Clears the abort flag.
    void init();
    void setAbort(bool abort);
    bool isAbort();

    // Values that must never reach a log line (a password handed to a tool,
    // say): every logged copy of the command line and of its output shows
    // them as "********". What the command receives and returns is unchanged.
    void setSecrets(std::vector<std::string> secrets);

    // Runs cmd up to `tries` times, 0.5 s apart, until it exits with 0. A
    // timeoutSeconds of 1 or more stops a run that takes longer (checked in
    // whole seconds, about once a second), as does the abort flag; either ends
    // the call with exitCode -1. logIt logs the line and, on success, its
    // output; stripLog drops line feeds and tabs from that logged copy only.
    ExecuteResult executeCmd(const std::string &cmd, int tries, int timeoutSeconds, bool logIt,
                             bool stripLog);

    // Starts cmd with pipes. Mode "r": {its standard output, its standard
    // error} opened for reading; any other mode: {its standard input opened
    // for writing, null}. {null, null} when it cannot start. The command runs
    // as the leader of a new process group; pid receives its process id.
    // Under HALCYRA_ROOT the line's literal absolute program paths are moved
    // below the root and the root's /usr/local/bin, /usr/bin, /bin, /usr/sbin
    // and /sbin come first in its PATH.
    static std::pair<FILE *, FILE *> popen2(const std::string &cmd, const std::string &mode,
                                            int &pid);
    // Stops a started command and every process of its group, and reaps it.
    static void terminateProccess(int pid);
    // Waits for the command to end: its exit status; 128 + the signal number
    // when it was killed by a signal; -1 when it cannot be waited for.
    static int getProcessResult(int pid);

protected:
    // For a runner built on this executor that guards its own state with the
    // executor's lock: the lock itself, and a write of the abort flag for a
    // caller that already holds it (setAbort would lock it a second time).
    std::mutex &stateMutex() { return m_mutex; }
    void setAbortHoldingLock(bool abort) { m_abort = abort; }

private:
    std::string masked(std::string text);

    std::mutex m_mutex;
    bool m_abort = false;
    std::vector<std::string> m_secrets;
};
