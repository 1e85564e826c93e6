#pragma once

#include "lib/protocol/pobject.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vanetest {

// The daemon's side of the local command socket for the desktop application's
// tests and demos: listens at the socket path under HALCYRA_ROOT (as it is
// when start() runs), serves one connection at a time, records every request,
// and answers each from a script: a queue of replies per action ("redirect"
// by its content's "subaction"). An empty queue answers with the default
// reply; "get_status" can instead be answered by a status script whose
// activity log grows by one entry per poll.
class DaemonDouble {
public:
    struct Reply {
        enum Kind { Value, CloseWithoutReply, Null };
        Kind kind = Value;
        PObject value;
        // Wait before answering (or closing).
        int delayMs = 0;

        static Reply of(const PObject &value, int delayMs = 0);
        static Reply closeWithoutReply(int delayMs = 0);
        static Reply null(int delayMs = 0);
    };

    // What "get_status" answers while no scripted reply is queued for it.
    struct StatusScript {
        uint32_t status = 0x2000;
        // Sent under "connection" and "proxy" when not null.
        PObject connection;
        PObject proxy;
        std::string lastBackupStatus = "complete";
        // Entries added to the activity log before each answer.
        int newLogsPerPoll = 1;
        int logLimit = 100;
    };

    DaemonDouble();
    ~DaemonDouble();
    DaemonDouble(const DaemonDouble &) = delete;
    DaemonDouble &operator=(const DaemonDouble &) = delete;

    // Creates the socket (and its folder) and starts serving; 0 or -1.
    int start();
    // Stops serving and removes the socket: the daemon is down.
    void stop();
    std::string socketPath() const;

    // Queues a reply for the action, or for "redirect" with that subaction
    // when the key is "redirect/<subaction>".
    void script(const std::string &key, const Reply &reply);
    void setDefaultReply(const Reply &reply);
    void setStatusScript(const StatusScript &script);
    // The activity log the status script serves, oldest first.
    std::vector<PObject> activityLog() const;

    // Every request read so far, in order of arrival.
    std::vector<PObject> requests() const;
    // Waits until at least n requests arrived; false after timeoutMs.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Connections accepted so far.
    int connections() const;

private:
    void serve();
    void handle(int fd);
    Reply replyFor(const PObject &request);
    PObject statusReply(const PObject &request);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::deque<Reply>> m_scripts;
    Reply m_default;
    bool m_hasStatusScript = false;
    StatusScript m_statusScript;
    std::vector<PObject> m_log;
    std::vector<PObject> m_requests;
    int m_connections = 0;

    std::string m_path;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
    std::thread m_thread;
};

} // namespace vanetest
