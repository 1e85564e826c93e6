#pragma once

#include "lib/connection/connection.h"
#include "system-db/system-db-data.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class ProtocolClient;

// The state of one running backup, shared by the backup handler's steps, the
// snapshot runner, the pipeline workers and the stream client. Every
// operation but getCurrentBytes holds the context's mutex throughout; getters
// return copies. Progress is forwarded to the service state at once, under
// this mutex, so nothing may take this mutex while holding the service
// state's lock.
class BackupContext {
public:
    BackupContext() = default;
    BackupContext(const BackupContext &) = delete;
    BackupContext &operator=(const BackupContext &) = delete;

    TaskInfo getTaskInfo();
    // Keeps a copy of the event and loads its task's settings; -1 (settings
    // kept as they were, event stored all the same) for an unknown task.
    int setEventInfo(const BackupRestoreEvent &event);
    BackupRestoreEvent getEventInfo();
    // Not owned.
    void setProtocolClient(ProtocolClient *client);
    ProtocolClient *getProtocolClient();
    void setChannelStat(const Connection::ChannelStat &stat);
    Connection::ChannelStat getChannelStat();
    void setSnapshotInfo(const SnapshotInfo &info);
    SnapshotInfo getSnapshotInfo();
    // "error", "abort", "retry", "disconnected", "partial", or "" before any.
    void setStatus(const std::string &status);
    std::string getStatus();
    void setTotalBytes(uint64_t total);
    // Never counts past the total.
    void increaseCurrentBytes(uint64_t bytes);
    // Without the lock: may be one update old.
    uint64_t getCurrentBytes() const;

private:
    std::mutex m_mutex;
    TaskInfo m_taskInfo;
    SnapshotInfo m_snapshotInfo;
    BackupRestoreEvent m_eventInfo;
    ProtocolClient *m_protocolClient = nullptr;
    Connection::ChannelStat m_channelStat;
    std::string m_status;
    uint64_t m_totalBytes = 0;
    std::atomic<uint64_t> m_currentBytes{0};
};
