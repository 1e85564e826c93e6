/*
 * Turns the server's "get_task" reply into the daemon's task settings and everything derived from
 * them. UpdateTaskHandler::handle, serialised by a file-wide mutex, parses each list element into
 * a TaskInfo and resolves cache-volume placeholders. That step queues an "update_cached_setting"
 * event, which UpdateCachedSettingHandler later sends. handle then rewrites per-task scripts in
 * owner-only folders through createFile's temp-file-and-rename, fills empty task UUIDs in snapshot
 * rows, stores the list, drops queued events and snapshots of vanished tasks, and recomputes the
 * next backup time. Scripts are compared against the previously stored tasks, so they must be
 * handled before updateAllTaskInfos replaces those.
 */
#include "event-handlers/async/update_task_handler.h"

#include "cache/cached_manager.h"
#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "log/activity_log.h"
#include "service-handlers/volume_listing.h"
#include "service/backup_restore_event_list.h"
#include "service/backup_trigger.h"
#include "service/session_commands.h"
#include "service/snapshot_cleanup.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "threads/async_event.h"
#include "threads/async_event_list.h"
#include "threads/thread_communicator.h"

#include <cerrno>
#include <string>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "update-task-handler"

namespace {

const char kComponent[] = "default_component";
constexpr int kRequestTimeout = 10;
// The two placeholders the server may send as a cache volume; cachedSettingTranslate replaces them
// with a real volume.
const char kSystemVolume[] = "{SystemVolume}";
const char kDataVolume[] = "{DataVolume}";
// Script folders and files: the daemon (root) alone reads, writes and runs them.
constexpr mode_t kScriptFolderMode = 0700;
constexpr mode_t kScriptFileMode = 0700;

// A standalone update and one run in-line by the running-task
// synchronisation rewrite the same scripts and settings: one at a time.
std::mutex g_updateMutex;

// Matches uint64_t to the %llu log format on every platform.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// Server values that become one path component.
bool isPlainComponent(const std::string &name) {
    // Rejects names that are empty, are "." or "..", or contain a slash or NUL, so joining one
    // under a folder gives exactly one level below it. "ab12" passes; "../x" and "a/b" fail.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// An extension is appended to "pre"/"post" inside the task's folder.
bool isPlainExtension(const std::string &extension) {
    // An empty extension is accepted here, unlike an empty component.
    return extension.find('/') == std::string::npos && extension.find('\0') == std::string::npos;
}

// Makes `path` an existing folder of the daemon's own, mode 0700, that is no
// link: created when missing, else checked and narrowed. 0, or -1 with errno.
int ensurePrivateFolder(const std::string &path) {
    // EEXIST is tolerated because the existing entry is checked below. A plain file or a link of
    // that name fails the open that follows.
    if (::mkdir(path.c_str(), kScriptFolderMode) != 0 && errno != EEXIST) {
        return -1;
    }
    // O_DIRECTORY with O_NOFOLLOW fails on a plain file or a symbolic link at the final component,
    // so the checks below apply to the real folder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    int result = 0;
    if (::fstat(fd, &info) != 0) {
        result = -1;
    } else if (info.st_uid != ::geteuid()) {
        errno = EPERM;
        result = -1;
    } else if ((info.st_mode & 07777) != kScriptFolderMode && ::fchmod(fd, kScriptFolderMode) != 0) {
        result = -1;
    }
    // close may overwrite errno, so the failure reason is saved and restored for the caller's log.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result;
}

// Whether `folder` really lies directly in the script folder under `name`.
bool staysInScriptFolder(const std::string &folder, const std::string &name) {
    // realpath resolves every link and dot segment in both paths. A task folder reached through a
    // link elsewhere then no longer equals root + "/" + name.
    char root[PATH_MAX];
    char real[PATH_MAX];
    if (::realpath(getScriptWorkingDirectory("").c_str(), root) == nullptr ||
        ::realpath(folder.c_str(), real) == nullptr) {
        return false;
    }
    return std::string(real) == std::string(root) + "/" + name;
}

// All three names become parts of file paths, so one bad value skips all of that task's scripts.
bool scriptPathsUsable(const TaskInfo &task) {
    return isPlainComponent(task.task_uuid) && isPlainExtension(task.pre_script_extension) &&
           isPlainExtension(task.post_script_extension);
}

void writeScripts(const TaskInfo &task, const TaskInfo *previous, const PObject &element) {
    if (!scriptPathsUsable(task)) {
        VANE_LOG(ERROR, kComponent, "Scripts of task %llu have no usable file name, skipped",
                 ull(task.id));
        return;
    }
    const std::string folder = getScriptWorkingDirectory(task.task_uuid);
    // The folder is made before the containment check because realpath needs an existing path.
    if (ensurePrivateFolder(folder) != 0 || !staysInScriptFolder(folder, task.task_uuid)) {
        VANE_LOG(ERROR, kComponent, "UpdateTaskHandler: create script subfolder failed: %d",
                 errno);
        return;
    }
    if (previous != nullptr) {
        // cleanScript gets the stored settings, for the pre (true) and then the post (false)
        // script, before any new file is written.
        cleanScript(true, *previous);
        cleanScript(false, *previous);
    }
    // A script is written only when it is enabled and the server reported no error for it.
    if (task.pre_script_enabled && task.pre_script_error == 0) {
        createFile(generateScriptPath(task.task_uuid, true, task.pre_script_extension),
                   element["pre_script_content"]);
    }
    if (task.post_script_enabled && task.post_script_error == 0) {
        createFile(generateScriptPath(task.task_uuid, false, task.post_script_extension),
                   element["post_script_content"]);
    }
}

// elements and fresh run in parallel: handle builds fresh[i] from elements[i], so the loop below
// pairs them by position.
void updateScripts(const PObject::array_type &elements, const std::vector<TaskInfo> &fresh) {
    if (ensurePrivateFolder(getScriptWorkingDirectory("")) != 0) {
        VANE_LOG(ERROR, kComponent, "UpdateTaskHandler: create script folder failed: %d", errno);
        return;
    }
    std::map<uint64_t, TaskInfo> previous;
    // These are the settings stored before this update; handle replaces them only afterwards.
    BackupDataManager::getInstance()->getAllTaskInfos(previous);
    std::set<uint64_t> listed;
    for (const TaskInfo &task : fresh) {
        listed.insert(task.id);
    }
    // A stored task missing from the new list loses its whole script folder. A UUID that is not a
    // plain component is never put into a path and is only logged.
    for (const auto &entry : previous) {
        if (listed.count(entry.first) != 0) {
            continue;
        }
        const std::string &uuid = entry.second.task_uuid;
        if (!isPlainComponent(uuid) || FSRemove(getScriptWorkingDirectory(uuid)) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to clean script folder up: %s", uuid.c_str());
        }
    }
    // Both bounds are checked; in handle the two sizes are equal, since one TaskInfo is built per
    // element.
    for (size_t i = 0; i < elements.size() && i < fresh.size(); ++i) {
        auto held = previous.find(fresh[i].id);
        writeScripts(fresh[i], held != previous.end() ? &held->second : nullptr, elements[i]);
    }
}

// Only rows of this server (matching qv_id) with an empty task UUID are filled, from the task with
// the same numeric id. A row whose id matches no task stays empty.
void repairSnapshotUuids(const std::vector<SnapshotInfo> &rows, const std::string &qvId,
                         const std::vector<TaskInfo> &tasks) {
    for (const SnapshotInfo &row : rows) {
        if (!row.task_uuid.empty() || row.qv_id != qvId) {
            continue;
        }
        for (const TaskInfo &task : tasks) {
            if (task.id != row.task_id) {
                continue;
            }
            if (SystemDB::updateSnapshotTaskUuid(task.id, qvId, task.task_uuid) != 0) {
                VANE_LOG(ERROR, kComponent,
                         "update task uuid in snapshot failed, task original id: %llu, qv_id: "
                         "%s, task uuid: %s",
                         ull(task.id), qvId.c_str(), task.task_uuid.c_str());
            }
            VANE_LOG(INFO, kComponent, "update task uuid into snapshot, task uuid: %s, snapshot "
                     "id: %llu",
                     task.task_uuid.c_str(), ull(row.id));
            // The first task with a matching id ends the search for this row.
            break;
        }
    }
}

} // namespace

int UpdateTaskHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): UpdateTaskHandler", workerId());
    // Held for the whole run, server request included, so a concurrent update waits until this one
    // has stored its list.
    std::lock_guard<std::mutex> serialised(g_updateMutex);

    PObject request;
    request["action"] = "get_task";
    PObject response;
    if (requestServer(request, response, true, kRequestTimeout, "") < 0) {
        return -1;
    }
    if (response.hasMember("error")) {
        VANE_LOG(ERROR, kComponent, "get task failed (%d: '%s')",
                 response["error"]["code"].asInt32(),
                 response["error"]["reason"].asString().c_str());
        return -1;
    }
    // An answer without the list says nothing about the tasks: taking it as
    // an empty list would drop every task with its scripts and snapshots.
    if (!response["task_list"].isArray()) {
        VANE_LOG(ERROR, kComponent, "get task failed: the reply holds no task list");
        return -1;
    }
    const PObject::array_type &elements = response["task_list"].asArray();
    std::vector<TaskInfo> tasks;
    tasks.reserve(elements.size());
    for (const PObject &element : elements) {
        TaskInfo task;
        task.fromPObject(element);
        // Placeholders are resolved before the list is stored, so each stored task with a
        // placeholder ends with a real volume or with the cache off.
        cachedSettingTranslate(task);
        tasks.push_back(task);
    }

    // Must precede updateAllTaskInfos: updateScripts reads the old task list to find dropped tasks
    // and their previous scripts.
    updateScripts(elements, tasks);

    std::vector<SnapshotInfo> rows;
    // These rows feed only the UUID repair; cleanupSnapshot reads its own list later.
    if (SystemDB::getSnapshotList("", rows) != 0) {
        VANE_LOG(ERROR, kComponent, "getSnapshotList failed");
        return -1;
    }
    std::string qvId;
    // An empty identifier counts as a failure, the same as an error from GetQvID.
    if (GetQvID(qvId) != 0 || qvId.empty()) {
        VANE_LOG(ERROR, kComponent, "GetQvID failed");
        return -1;
    }
    repairSnapshotUuids(rows, qvId, tasks);

    BackupDataManager *state = BackupDataManager::getInstance();
    std::map<uint64_t, TaskInfo> previous;
    // Taken before the store so the loop below can see which task UUIDs disappeared.
    state->getAllTaskInfos(previous);
    // A transient database failure keeps the tasks held so far, in memory
    // and in the database, rather than leave the daemon without any.
    if (state->updateAllTaskInfos(tasks, true) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to store the task list");
        return -1;
    }
    std::set<std::string> uuids;
    for (const TaskInfo &task : tasks) {
        uuids.insert(task.task_uuid);
    }
    // Matching is by UUID, not by id: a task that kept its id but got a new UUID also loses its
    // queued events.
    for (const auto &entry : previous) {
        if (uuids.count(entry.second.task_uuid) == 0) {
            BackupRestoreEventList::getInstance()->removeEventByTaskUuid(entry.second.task_uuid);
        }
    }
    // Its return value is ignored. It reads tasks from the database, so it must run after
    // updateAllTaskInfos has stored the new list.
    cleanupSnapshot();

    // The next backup time is reset to 0 before updateNextBackupTime and checkGoing2Backup run
    // against the new settings.
    state->setNextBackupTime(0);
    updateNextBackupTime();
    checkGoing2Backup(false);
    if (!state->isFirstUpdateTaskEventDone()) {
        state->setFirstUpdateTaskEventDone();
        VANE_LOG(INFO, kComponent, "UpdateTaskHandler setFirstUpdateTaskEventDone true");
    }
    // The backup-window check is notified after every successful update.
    ThreadCommunicator::getInstance()->notifyCheckBackupWindowEvent();
    return 0;
}

void UpdateTaskHandler::cachedSettingTranslate(TaskInfo &task) {
    // Only an enabled cache set to one of the two placeholders is translated. A real volume name
    // passes through untouched and no report is queued.
    if (!task.cached_enabled ||
        (task.cached_volume_name != kSystemVolume && task.cached_volume_name != kDataVolume)) {
        return;
    }
    PObject volumes;
    std::string bootGroupEntry;
    // On a listing failure the placeholder stays in the task and no report is queued.
    if (listVolume(volumes, bootGroupEntry) != 0) {
        VANE_LOG(ERROR, kComponent,
                 "List volume failure and can't translate cached location setting");
        return;
    }
    const std::string placeholder = task.cached_volume_name;
    bool chosen = false;
    uint64_t largestFree = 0;
    // For {SystemVolume} the first system drive wins and the loop stops. For {DataVolume} each
    // non-system volume with strictly more free space replaces the choice: free sizes 50, 80, 80
    // pick the second, and a volume with 0 free is never taken.
    for (const PObject &volume : volumes.asArray()) {
        const bool system = volume["is_system_drive"].asBool();
        bool take = false;
        if (placeholder == kSystemVolume) {
            take = system;
        } else if (!system && volume["free_size"].asUInt64() > largestFree) {
            largestFree = volume["free_size"].asUInt64();
            take = true;
        }
        if (take) {
            task.cached_mount_path = volume["name"].asString();
            task.cached_volume_name = volume["volume_name"].asString();
            chosen = true;
            if (placeholder == kSystemVolume) {
                break;
            }
        }
    }
    // Since macOS 10.15 the group the Mac started from is listed by its data
    // volume at /System/Volumes/Data, so no entry is the system drive and
    // the system volume's cache would always be switched off: that group's
    // entry stands in for the system volume then.
    if (!chosen && placeholder == kSystemVolume && !bootGroupEntry.empty()) {
        for (const PObject &volume : volumes.asArray()) {
            if (volume["volume_name"].asString() == bootGroupEntry) {
                task.cached_mount_path = volume["name"].asString();
                task.cached_volume_name = bootGroupEntry;
                chosen = true;
                break;
            }
        }
    }
    // When no volume fits, the cache is switched off and its limits cleared, and that disabled
    // setting is still reported.
    if (!chosen) {
        task.cached_enabled = false;
        task.cached_mount_path.clear();
        task.cached_volume_name.clear();
        task.is_paused = false;
        task.cached_volume_space_lower_bound_unit = 0;
        task.cached_volume_space_lower_bound_value = 0;
    }
    // The report is queued, not sent, with retry on and unique off, and the worker is woken;
    // UpdateCachedSettingHandler sends it later.
    AsyncEvent report;
    report.type = "update_cached_setting";
    report.retry = true;
    report.unique = false;
    report.not_before = 0;
    report.content["task_id"] = ull(task.id);
    report.content["cached_setting"] = task.backupCacheContentToString();
    AsyncEventList::getInstance()->addEvent(report);
    ThreadCommunicator::getInstance()->notifyNewEvent();
}

int UpdateTaskHandler::cleanupSnapshot() {
    std::vector<SnapshotInfo> rows;
    // Both lists come from the database, so they reflect what handle has just stored.
    if (SystemDB::getSnapshotList("", rows) != 0) {
        VANE_LOG(ERROR, kComponent, "getSnapshotList failed");
        return -1;
    }
    std::vector<TaskInfo> tasks;
    if (SystemDB::getTaskList(tasks) != 0) {
        VANE_LOG(ERROR, kComponent, "getTaskList failed");
        return -1;
    }
    for (const SnapshotInfo &row : rows) {
        const TaskInfo *owner = nullptr;
        for (const TaskInfo &task : tasks) {
            // Owners are matched by UUID. A row whose UUID matches no stored task has its
            // resources released through CleanupResource.
            if (task.task_uuid == row.task_uuid) {
                owner = &task;
                break;
            }
        }
        if (owner == nullptr) {
            CleanupResource(row);
            continue;
        }
        // A row still marked as a cached version, whose task now has the cache off, is set to
        // "merged". The result of that status update is not checked.
        if (!owner->cached_enabled && CachedManager::isCachedVersion(row.status)) {
            VANE_LOG(INFO, kComponent,
                     "Remove cached file resource with snapshot id '%llu' and update snapshot "
                     "status into merged",
                     ull(row.id));
            SystemDB::updateSnapshotStatus(row.id, "merged");
        }
    }
    return 0;
}

int UpdateCachedSettingHandler::handle(const AsyncEvent &event) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): UpdateCachedSettingHandler", workerId());
    PObject request;
    request["action"] = "update_cached_setting";
    request["task_id"] = event.content["task_id"].asUInt64();
    // The setting's keys join the request's top level; the outcome of the
    // parse is not looked at (what merged until a clash is sent).
    ObjectReader::fromString(event.content["cached_setting"].asString(), request);
    PObject response;
    // A transport failure returns 1, not -1. An "error" member in the reply is not checked and
    // still gives 0.
    return requestServer(request, response, true, kRequestTimeout, "") < 0 ? 1 : 0;
}

void createFile(const std::string &path, const PObject &content) {
    // The bytes go to a sibling "<path>.tmp" first; path is replaced by FSRename only after all
    // bytes were written and the file closed.
    const std::string temp = path + ".tmp";
    // O_NOFOLLOW refuses a link at the temp name, and O_TRUNC empties a temp file left over from
    // an earlier try.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          kScriptFileMode);
    if (fd < 0) {
        VANE_LOG(ERROR, kComponent, "Failed to open script file %s, error %d", temp.c_str(),
                 errno);
        return;
    }
    // A file left by an earlier try may carry other permissions.
    if (::fchmod(fd, kScriptFileMode) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to open script file %s, error %d", temp.c_str(),
                 errno);
        ::close(fd);
        return;
    }
    const char *data = nullptr;
    size_t length = 0;
    // Content that is not a buffer gives zero bytes, so an empty script is still written and
    // renamed into place.
    if (content.isBuffer()) {
        data = content.asBuffer().data;
        length = content.asBuffer().size;
    }
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        // A write interrupted by a signal is retried; a zero or failed write ends the loop and is
        // reported below.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += static_cast<size_t>(n);
    }
    // A short write leaves the temp file behind and the old script at path untouched.
    if (written < length) {
        VANE_LOG(ERROR, kComponent, "Cannot write all bytes into file, length: %llu, write: %llu",
                 ull(length), ull(written));
        ::close(fd);
        return;
    }
    // close can report a deferred write error, so it is checked before the rename.
    if (::close(fd) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to close temp file: %s (%d)", std::strerror(errno),
                 errno);
        return;
    }
    if (FSRename(temp, path) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to replace script file: %s (%d)",
                 std::strerror(errno), errno);
    }
}
