#pragma once

#include "system-db/system-db-data.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// How one restored item ended, as the server expects it in the done ids.
enum RestoreRecordError : int {
    RESTORE_RECORD_OK = 0,
    RESTORE_RECORD_FAILED = 1,
    RESTORE_RECORD_NOT_SUPPORTED = 2,
};

// Status texts of a file restore: empty while all is well.
extern const char kFileRestoreStatusError[];
extern const char kFileRestoreStatusDisconnected[];
// Key set to true on a message whose chunk could not be expanded: the
// writing stage fails that item and goes on with the next.
extern const char kFileRestoreUndecodable[];

// The state that the restore handler and its pipeline stages share: the
// event (whose sizes carry the progress), the items finished since the last
// report, the status, and the abort flag of the download link. Every member
// behind one mutex; readers get copies.
class FileRestoreContext {
public:
    FileRestoreContext() = default;
    FileRestoreContext(const FileRestoreContext &) = delete;
    FileRestoreContext &operator=(const FileRestoreContext &) = delete;

    void setEventInfo(const BackupRestoreEvent &event);
    BackupRestoreEvent getEventInfo();
    // Adds to current_size, never beyond total_size.
    void updateProgress(uint64_t bytes);

    // Inserts or overwrites the item's result.
    void setRestoreIdDone(uint64_t id, RestoreRecordError error);
    void getDoneIds(std::map<uint64_t, RestoreRecordError> &ids);
    void removeDoneIds(const std::map<uint64_t, RestoreRecordError> &ids);

    void setStatus(const std::string &status);
    std::string getStatus();

    // Handed to the download link's protocol client: non-zero stops its transfers.
    int *getAbortFlag() { return &m_abort; }
    void setAbort();
    bool isAbort();

private:
    std::mutex m_mutex;
    BackupRestoreEvent m_event;
    std::map<uint64_t, RestoreRecordError> m_doneIds;
    std::string m_status;
    // Read without the lock by the channel while it waits.
    int m_abort = 0;
};
