#pragma once

// The real daemon run as a child of a test in a sandbox folder that the test
// has made the HALCYRA_ROOT: started, asked through the local client as the
// desktop application asks it, read through its log, and stopped.

#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

namespace vanetest {

// What the local client printed and how it ended (128 + signal when killed).
struct ClientRun {
    int exitCode = -1;
    std::string output;
};

// Runs the local client with one request, as `uid` unless that is root.
ClientRun runLocalClient(const std::string &json, uid_t uid = 0);

// The daemon's reply to one request; a test failure when the client did not
// end well, and null when it printed none.
inline PObject askDaemon(const std::string &json, uid_t uid = 0) {
    const ClientRun run = runLocalClient(json, uid);
    EXPECT_EQ(run.exitCode, 0) << json << ": " << run.output;
    PObject reply;
    ObjectReader::fromString(run.output, reply);
    return reply;
}

class DaemonProcess {
public:
    // Wide: a daemon ends its backups and links before it exits, on loaded
    // machines and under the sanitizers too.
    static constexpr std::chrono::milliseconds kStopLimit{120000};

    // `root` is the sandbox folder the daemon sees as "/".
    explicit DaemonProcess(std::string root) : m_root(std::move(root)) {}
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    // Starts `program` and waits until its local socket listens, or until it
    // ends. The patience is wide: tests run in parallel on loaded machines.
    ::testing::AssertionResult start(const std::string &program,
                                     std::chrono::milliseconds patience = std::chrono::seconds(60));

    // Ends the daemon with SIGTERM and returns its exit code (128 + signal
    // when killed); 0 when none runs. One that has not ended within `limit`
    // is killed with SIGKILL and fails the test.
    int stop(std::chrono::milliseconds limit = kStopLimit);
    // Sends SIGTERM and waits at most `patience` for the daemon to end: true
    // with its exit code once it has (0 when none ran), false while it still
    // runs, left for the test to look at and kill.
    bool stopWithin(std::chrono::milliseconds patience, int &code);
    // Ends the daemon with SIGKILL, as a crash would: nothing of it runs on.
    void kill();

    // The running daemon's process id; -1 when none runs.
    pid_t pid() const { return m_pid; }
    std::string socketPath() const;
    // The daemon's own log as it stands.
    std::string log() const;

private:
    std::string m_root;
    pid_t m_pid = -1;
};

} // namespace vanetest
