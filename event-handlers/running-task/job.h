#pragma once

#include <vector>

class BackupContext;
class BackupRestoreEvent;
class SnapshotInfo;

// What one step of a backup event (and so the whole chain) ends with; the
// backup handler turns it into the event queue's next action.
typedef int JobResponse;
enum : JobResponse {
    // The chain ran to its end, or a step ended it as finished.
    JOB_RESPONSE_FINISHED = 0,
    // The request did not reach the server.
    JOB_RESPONSE_SERVER_UNREACHABLE = 1,
    // The server answered with an error.
    JOB_RESPONSE_SERVER_ERROR = 2,
    // Not ready yet: ask again after the custom time-out.
    JOB_RESPONSE_NOT_READY = 3,
    JOB_RESPONSE_LOCAL_ERROR = 4,
    // A condition on the server's side that passes with time.
    JOB_RESPONSE_SERVER_BUSY = 5,
    JOB_RESPONSE_SERVICE_ABORT = 6,
    // Given by the handler itself when the task ran past its time-out.
    JOB_RESPONSE_TASK_TIMEOUT = 7,
    // Given by the image transfer: try again after the retry time-out.
    JOB_RESPONSE_RETRY_SOON = 8,
    // The server no longer holds this run (it refused the registration as
    // gone, or does not know the running task): the event is over, and no
    // completion report may call the backup complete.
    JOB_RESPONSE_RUN_GONE = 9,
};

// One step of a backup event's chain. A step owns the step after it, so
// deleting the first step deletes the whole chain.
class Job {
public:
    Job() = default;
    explicit Job(Job *next) : m_next(next) {}
    virtual ~Job();
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    virtual JobResponse handle(BackupContext *context) = 0;

    // The step after this one; null for the last.
    Job *next() const { return m_next; }

protected:
    // What the rest of the chain returns; 0 at the end of the chain.
    JobResponse doNext(BackupContext *context);

private:
    Job *m_next = nullptr;
};

// Log component of every backup step.
extern const char kBackupJobComponent[];

// The snapshot records of the event's task older than its base version, for
// the rotation steps: 0, or -1 (logged) when the records cannot be read.
int snapshotsBeforeBase(const BackupRestoreEvent &event, std::vector<SnapshotInfo> &older);
