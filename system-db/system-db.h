#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
class BackupRestoreEvent;
class SnapshotInfo;
class SqlStatement;
class TaskInfo;
struct CbtInfo;
struct ConnectionInfo;
struct MacCacheInfo;
struct ProxyInfo;

// The daemon's persistent state: one SQLite file, one connection and one lock
// for the whole process (all members are static). Every operation holds the
// lock from start to end and takes no other lock meanwhile but the logger's,
// so callers may use it while holding any lock of their own. Operations return
// 0 on success and -1 on failure, and log their failures themselves.
class SystemDB {
public:
    SystemDB() = delete;

    // Opens (creating when missing) the file at `path` and applies the schema.
    // A second call while open changes nothing and returns 0.
    static int initialize(const std::string &path);
    static void destroy();

    // Backup/restore events the server does not know yet, so that they
    // survive a restart. The list comes back in ascending id.
    static int getBackupRestoreEventList(std::list<BackupRestoreEvent> &list);
    // Writes the event's row, replacing a row with the same id.
    static int addBackupRestoreEvent(const BackupRestoreEvent &event);
    // Deletes the row of the event's id; nothing else of the event is looked at.
    static int removeBackupRestoreEvent(const BackupRestoreEvent &event);
    static int removeBackupRestoreEventByTaskUuid(const std::string &task_uuid);
    static int removeAllBackupRestoreEvent();

    // The link to the backup server with its proxy settings. The account
    // password, status, error and server version are not stored; the proxy
    // password only obfuscated. getConnection returns -2, with both records
    // untouched, when there is no link.
    static int getConnection(ConnectionInfo &connection, ProxyInfo &proxy);
    // Rewrites the stored link; nothing happens without one.
    static int updateConnection(const ConnectionInfo &connection, const ProxyInfo &proxy);
    // Stores the link in place of any link stored before, in one transaction.
    static int addConnection(const ConnectionInfo &connection, const ProxyInfo &proxy);
    static int removeConnection();
    // Binds the stored link's pin of the signature text alone to the digest of
    // the certificate first accepted for it. Nothing is written when the
    // stored link pins another signature or its pin has a digest already;
    // a digest stays bound through later writes of the link with the same
    // signature and no digest. 0, or -1 on a failed write.
    static int bindPinDigest(const std::string &signature, const std::string &digest);

    // Named settings. Writing a key replaces its value; a key never written
    // reads as "".
    static int setConfig(const std::string &key, const std::string &value);
    static int getConfig(const std::string &key, std::string &value);

    // Task settings, in ascending task id.
    static int getTaskList(std::vector<TaskInfo> &list);
    // A copy of the task with that id; -1 when there is none.
    static int getTaskInfo(uint64_t task_id, TaskInfo &info);
    // Writes the task's row, replacing a row with the same id.
    static int updateTask(const TaskInfo &info);
    // Replaces every stored task by the list, in one transaction: on failure
    // the tasks stored before are kept.
    static int updateAllTasks(const std::vector<TaskInfo> &list);
    static int updateLastBackupSuccessTime(const uint64_t &task_id, const uint64_t &time);
    static int removeAllTasks();

    // Backup versions kept on the Mac, in ascending id; every task's when
    // task_uuid is empty.
    static int getSnapshotList(const std::string &task_uuid, std::vector<SnapshotInfo> &list);
    // A missing row gives 0 and a record reset with SnapshotInfo::clear() (id
    // 0); on failure the record is left as it was.
    static int getSnapshotByID(uint64_t id, SnapshotInfo &info);
    // Inserts a new row (the record's own id is not used) and hands out its id.
    static int addSnapshot(const SnapshotInfo &info, uint64_t &id);
    // Rewrites every column of the row with the record's id.
    static int updateSnapshot(const SnapshotInfo &info);
    static int updateSnapshotStatus(uint64_t id, const std::string &status);
    // Gives every version of that task and server the task uuid.
    static int updateSnapshotTaskUuid(uint64_t task_id, const std::string &qv_id,
                                      const std::string &task_uuid);
    static int removeSnapshot(uint64_t id);

    // Changed-block bitmap files. The list writers store or remove the whole
    // list in one transaction, or nothing; the elements' ids are not written.
    static int addCbtFile(const std::vector<CbtInfo> &list);
    // The bitmaps with base_snapshot_id >= base and snapshot_id <= snapshot
    // for that task and volume, oldest base first; a 0 or an empty text
    // leaves that condition out.
    static int getCbtFile(uint64_t base_snapshot_id, uint64_t snapshot_id,
                          const std::string &task_uuid, const std::string &volume_name,
                          std::vector<CbtInfo> &list);
    // Deletes the rows of the elements' ids.
    static int removeCbtFile(const std::vector<CbtInfo> &list);

    // Files of the local backup cache, in ascending id; a 0 or an empty text
    // leaves that filter out.
    static int getMacCacheFile(uint64_t snapshot_id, const std::string &folder,
                               const std::string &file_path, std::vector<MacCacheInfo> &list);
    static int addMacCacheFile(const std::vector<MacCacheInfo> &list);
    static int updateMacCacheFile(const std::string &folder, const std::string &file_path,
                                  const std::string &mtime, const std::string &md5);
    static int removeMacCacheFile(const std::vector<MacCacheInfo> &list);
    // Deletes every file row of each folder.
    static int removeMacCacheFolder(const std::vector<std::string> &folders);

private:
    // The helpers below expect the caller to hold m_mutex. Failures are logged
    // under the operation's label, never with the statement text or its values.

    // Prepares `sql`; logs "<label>: sqlite3_prepare_v2: ..." on failure.
    static int prepareLocked(const char *label, const char *sql, SqlStatement &statement);
    // Runs a prepared statement that returns no rows.
    static int writeLocked(const char *label, SqlStatement &statement);
    // Prepares `sql`, lets `bind` bind its values and runs it.
    static int writeLocked(const char *label, const char *sql,
                           const std::function<void(SqlStatement &)> &bind);
    // Runs a statement without values through sqlite3_exec.
    static int execLocked(const char *label, const char *sql);
    // Stores the digest of the pinned certificate (or removes it when none).
    static int writePinDigestLocked(const ConnectionInfo &connection);
    // Prepares `sql`, binds through `bind` (may be empty) and calls `row` for
    // every row; rows read before a failure have been handed out.
    static int readLocked(const char *label, const char *sql,
                          const std::function<void(SqlStatement &)> &bind,
                          const std::function<void(const SqlStatement &)> &row);

    // Runs `body` between "BEGIN IMMEDIATE;" and "COMMIT;", rolling back when
    // it or the commit fails: all of its writes or none.
    static int transactionLocked(const std::function<int()> &body);
    // One statement per element of `list`, in one transaction.
    template <typename T>
    static int writeListLocked(const char *label, const char *sql, const std::vector<T> &list,
                               const std::function<void(SqlStatement &, const T &)> &bind);

    static int updateTaskInternal(const TaskInfo &info);
    static int removeAllTasksInternal();

    static sqlite3 *m_db;
    static std::string m_db_path;
    static std::mutex m_mutex;
};
