#pragma once

#include "macsim/daemon/command_table.h"
#include "macsim/daemon/fault_table.h"
#include "macsim/daemon/sim_mac.h"

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace macsimd {

// macsimd's socket side: one thread per connection, one request per
// connection. Only the user that started macsimd may talk to it. Requests
// hold the Mac lock while they read or change the Mac, and let go of it for
// block I/O (mac_lock.h), so a long copy holds up no other request; a
// fault's hang or delay waits outside that lock and ends as soon as the
// caller hangs up, so a killed tool client ends its operation here too.
class SimServer {
public:
    SimServer(SimMac &mac, CommandTable table);
    ~SimServer();

    // Creates the socket afresh (a stale file is removed, never followed),
    // readable and writable by its owner only.
    bool listen(const std::string &socketPath, std::string &error);
    // Serves until a shutdown request or stop(); then waits briefly for the
    // connections still open.
    void run();
    // Safe from a signal handler.
    void stop();
    // Held by every tool and call while it reads or changes the Mac.
    std::mutex &macLock() { return m_mutex; }

private:
    void serve(int fd);
    Json::Value handle(const Json::Value &request, int fd);
    Json::Value runTool(const Json::Value &request, int fd);
    Json::Value runCall(const Json::Value &request, int fd);
    // Applies a fault's hang or delay; false when the caller hung up (or
    // macsimd stops) meanwhile.
    bool waitForCaller(int fd, int milliseconds);
    void journal(const std::string &what, const std::string &outcome);
    void journalLocked(const std::string &what, const std::string &outcome);

    SimMac &m_mac;
    CommandTable m_table;
    FaultTable m_faults;
    std::mutex m_mutex;
    Json::Value m_journal{Json::arrayValue};
    std::atomic<int> m_active{0};
    // Calls held by an injected hang or delay, a subset of m_active.
    std::atomic<int> m_held{0};
    std::atomic<int> m_connections{0};
    std::condition_variable m_idle;
    std::string m_socketPath;
    int m_listenFd = -1;
    int m_stopPipe[2] = {-1, -1};
};

} // namespace macsimd
