/*
 * Restores files and folders from a stream of messages, one item at a time: each file's chunks are
 * written in order into a temporary file beside its destination, reached through a descriptor of
 * the parent folder, and at the last chunk the temp is renamed over the item's name, while a
 * folder is created as soon as its message comes. m_current holds the item being restored with its
 * descriptors; an item ends by setting its outcome once, removing any leftover temp and reporting
 * to the context and the task log. Between chunks a resume point in the service state names the
 * half-written temp. Temp names are drawn in batches and saved as ours before any file gets them,
 * so a later run can continue a file or remove what a killed daemon left. Folder metadata is
 * stacked and applied only after the stream ends.
 */
#include "event-handlers/running-task/file-restore/file_restore_write_file_worker.h"

#include "core/lib/log/logger.h"
#include "core/lib/tmpname/tmp_name_gen.h"
#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "log/activity_log.h"
#include "pipeline/std/pipeline_manager.h"
#include "platform/mac/utilities.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "file-restore-write-file-worker"

namespace {

const char kComponent[] = "running_task_file_restore";
// Temporary files carry this prefix; removeStoredTemp and reopenTemp refuse a temp path without
// it, and hasTempShape also needs it.
const char kTempPrefix[] = "HalcyraTemp_";
// Only this conflict handling turns an existing destination, or a parent that is not a folder,
// into a skipped item instead of an overwrite or failure.
const char kConflictSkip[] = "skip";
// Item types of the server.
const int kTypeFile = 0;
const int kTypeFolder = 1;
const int kTypeSourceError = 2;
const int kTypeNotSupportedRemote = 9998;
const int kTypeNotSupported = 9999;
// Folders are created like mkdir -p would; their own mode comes when the
// stage ends.
const mode_t kNewFolderMode = 0755;
// A fresh random name practically never exists; a few tries cover bad luck.
const int kTempNameTries = 8;
// Temporary files are made with this mode, by this process's user, with a
// name of the prefix and this many characters of the name generator.
const mode_t kTempMode = 0600;
const size_t kTempNameLength = 8;
// Names drawn and saved as ours at a time: one database write serves this
// many files.
const size_t kTempNameBatch = 64;
// Names of files a killed daemon may have left are kept this long, the
// oldest dropped first: each kill adds one batch at most.
const size_t kMaxOwnedTemps = 1024;

// Short names for the log types given to setDone; kSkipped also decides that report applies no
// metadata.
const vanenvk::LogType kRestored = vanenvk::LOG_PATH_RESTORE;
const vanenvk::LogType kSkipped = vanenvk::LOG_PATH_RESTORE_SKIP;
const vanenvk::LogType kOverwritten = vanenvk::LOG_PATH_RESTORE_OVERWRITE;
const vanenvk::LogType kFailed = vanenvk::LOG_PATH_RESTORE_ERROR;

// Lets uint64_t values be printed with %llu in the log calls.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// '/a/b' gives 'b'; a path with no slash comes back whole.
std::string lastPart(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the first characters, as many as the prefix has, are compared; a name shorter than the
// prefix does not match.
bool isTempName(const std::string &name) {
    return name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0;
}

// Exactly what the name generator gives after the prefix.
bool hasTempShape(const std::string &name) {
    // sizeof counts the closing NUL, hence the - 1: a valid name is the prefix followed by exactly
    // kTempNameLength characters from the set below, nothing more.
    if (name.size() != sizeof kTempPrefix - 1 + kTempNameLength || !isTempName(name)) {
        return false;
    }
    for (size_t i = sizeof kTempPrefix - 1; i < name.size(); ++i) {
        const char c = name[i];
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                             (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// '/' and 'x' give '/x', not '//x'; any other folder gets one slash before the name.
std::string joinPath(const std::string &folder, const std::string &name) {
    return folder + (folder == "/" ? "" : "/") + name;
}

} // namespace

// '/a/b' gives '/a', '/a' gives '/', and a path with no slash comes back unchanged;
// removeStoredTemp and reopenTemp compare two results of it to require a temp beside its item.
std::string getParent(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return path;
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// ---- RestoringObject ----

RestoringObject::RestoringObject(std::string itemPath) : path(std::move(itemPath)) {}

// Closes whatever descriptors are still open, so resetting m_current also releases the item's file
// and its parent folder.
RestoringObject::~RestoringObject() {
    closeFile();
    closeParent();
}

void RestoringObject::closeFile() {
    if (file >= 0) {
        ::close(file);
        // Reset so a later close, or the destructor, does not close a descriptor number the
        // process may since have reused.
        file = -1;
    }
}

void RestoringObject::closeParent() {
    if (parent >= 0) {
        ::close(parent);
        // Same reason as in closeFile: the destructor calls this again.
        parent = -1;
    }
}

// The first outcome wins: a later call is logged and ignored, so a step that runs after the item
// was decided cannot change its result.
void RestoringObject::setDone(RestoreRecordError outcome, vanenvk::LogType type) {
    if (done) {
        VANE_LOG(ERROR, kComponent, "%s already done with %d %d", path.c_str(),
                 static_cast<int>(outcome), static_cast<int>(type));
        return;
    }
    done = true;
    error = outcome;
    logType = type;
}

// ---- metadata ----

FileMetadata FileMetadata::fromItem(const PObject &item) {
    // Members missing from the item keep the values FileMetadata starts with; uid and gid arrive
    // unsigned and are cast to int32_t, the type restoreMetadata compares with -1.
    FileMetadata metadata;
    metadata.path = item["path"].asString();
    if (item.hasMember("uid")) {
        metadata.uid = static_cast<int32_t>(item["uid"].asUInt32());
    }
    if (item.hasMember("gid")) {
        metadata.gid = static_cast<int32_t>(item["gid"].asUInt32());
    }
    if (item.hasMember("atime")) {
        metadata.atime = item["atime"].asUInt32();
    }
    if (item.hasMember("mtime")) {
        metadata.mtime = item["mtime"].asUInt32();
    }
    if (item.hasMember("mode")) {
        metadata.mode = item["mode"].asUInt32();
    }
    metadata.acl = item["acl"].asString();
    metadata.acl_size = item["acl_size"].asUInt32();
    metadata.acl_archive = item["acl_archive"].asUInt32();
    // Kept only when it is a map, since restoreMetadata walks it with asMap.
    if (item["xattr"].isMap()) {
        metadata.xattr = item["xattr"];
    }
    return metadata;
}

// Applies the metadata through an open descriptor, so it reaches the very object that descriptor
// names; the first failing step logs and returns -1, leaving the later steps undone, otherwise 0.
int restoreMetadata(const FileMetadata &metadata, int fd) {
    const char *path = metadata.path.c_str();
    // fchown leaves an id given as -1 unchanged, so the owner alone or the group alone may be set.
    if (metadata.uid != -1 || metadata.gid != -1) {
        if (::fchown(fd, static_cast<uid_t>(metadata.uid), static_cast<gid_t>(metadata.gid)) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to FSChown file '%s', errno : '%d'", path, errno);
            return -1;
        }
    }
    // After the owner: a change of owner can clear the set-user-ID and set-group-ID bits, which
    // the mode then puts back. 07777 keeps permission, set-id and sticky bits and drops any
    // file-type bits.
    if (metadata.mode != FileMetadata::kUnset) {
        if (::fchmod(fd, static_cast<mode_t>(metadata.mode & 07777)) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to chmod file '%s', errno : '%d'", path, errno);
            return -1;
        }
    }
    if (metadata.atime != FileMetadata::kUnset || metadata.mtime != FileMetadata::kUnset) {
        // A time left unset gets UTIME_OMIT, so futimens keeps it as it is: with only mtime set,
        // atime stays. Only seconds are restored; tv_nsec of a set time stays 0.
        struct timespec times[2] = {};
        const uint32_t values[2] = {metadata.atime, metadata.mtime};
        for (int i = 0; i < 2; ++i) {
            if (values[i] == FileMetadata::kUnset) {
                times[i].tv_nsec = UTIME_OMIT;
            } else {
                times[i].tv_sec = static_cast<time_t>(values[i]);
            }
        }
        if (::futimens(fd, times) != 0) {
            VANE_LOG(ERROR, kComponent, "change metadata of file '%s' failed, errno : '%d'", path,
                     errno);
            return -1;
        }
    }
    // Each attribute is set with flags 0, creating or replacing it; the first failure ends the
    // call.
    for (const auto &member : metadata.xattr.asMap()) {
        const PObject::buffer_type &value = member.second.asBuffer();
        // A NUL would cut the name short and set another attribute.
        const bool badName = member.first.find('\0') != std::string::npos;
        if (badName || ::fsetxattr(fd, member.first.c_str(), value.data, value.size, 0) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to SetXattr file '%s', errno : '%d'", path,
                     badName ? EINVAL : errno);
            return -1;
        }
    }
    return 0;
}

// ---- the stage ----

FileRestoreWriteFileWorker::FileRestoreWriteFileWorker(FileRestoreContext *context)
    : m_context(context), m_event(context->getEventInfo()), m_target(m_event.destination) {}

FileRestoreWriteFileWorker::~FileRestoreWriteFileWorker() = default;

// Takes one message at a time until an abort or the end of the input; every message popped is
// passed on with handoverObject, whatever became of its item.
void FileRestoreWriteFileWorker::run() {
    VANE_LOG(INFO, kComponent, "FileRestoreWriteFileWorker: start to run");
    while (!m_manager->isAbort() && !noMoreIncomingObject()) {
        void *object = m_queue.pop(-1);
        // A null pop is skipped; the loop condition then decides whether to wait again.
        if (object == nullptr) {
            continue;
        }
        const PObject &message = *static_cast<const PObject *>(object);
        if (message[kFileRestoreUndecodable].asBool()) {
            handleUndecodable(message["file"]);
        } else {
            handleObject(message["file"]);
        }
        handoverObject(object);
    }
    // The stages before ended on the stream's end, not on a lost link or an
    // abort: nothing will continue a file whose last chunk never came.
    const bool streamEnded = !m_manager->isAbort() && m_context->getStatus().empty();

    // Before the folders' metadata: removing a file changes its folder.
    BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
    if (queue->isRunningTaskCancelled() || queue->isRunningTaskErrorOccured()) {
        // Nobody will continue the half-written file.
        m_current.reset();
        // With m_current already gone, storeResumePoint no longer spares the current object's
        // temp, so the temp the saved point names is removed here.
        storeResumePoint(FileRestoreResumeInfo());
    } else if (streamEnded) {
        // abandonCurrent acts only on a started, unfinished file; the empty point after the reset
        // also clears a point from an earlier run that no chunk continued.
        abandonCurrent();
        m_current.reset();
        storeResumePoint(FileRestoreResumeInfo());
    }
    // Folders get their metadata only now, after everything inside them has been made.
    restoreStackedFolders();
    // Closes a file whose last chunk never came; its resume point stays.
    m_current.reset();
    // Drops names drawn but never used and writes the owned list when it differs from what was
    // saved last.
    saveOwnedTemps();
    VANE_LOG(INFO, kComponent, "FileRestoreWriteFileWorker: stop");
}

bool FileRestoreWriteFileWorker::isSkip() const {
    return m_event.conflict_handle == kConflictSkip;
}

// A temp named by the old point is removed once the new point names another or none, unless the
// current object has used it. Example: successive chunks of one file keep the same temp with more
// progress, so nothing is removed; an empty point after the file was dropped removes a temp it
// left.
void FileRestoreWriteFileWorker::storeResumePoint(const FileRestoreResumeInfo &point) {
    // The service state only: the handler saves it to the database on its
    // poll, so no chunk waits for a synced write.
    BackupDataManager *state = BackupDataManager::getInstance();
    const FileRestoreResumeInfo old = state->getFileRestoreResumeInfo();
    if (!old.temp_path.empty() && old.temp_path != point.temp_path &&
        !(m_current && old.temp_path == m_current->usedTemp)) {
        removeStoredTemp(old);
    }
    state->setFileRestoreResumeInfo(point);
}

// Only a temporary file of ours, beside its item and below the destination.
void FileRestoreWriteFileWorker::removeStoredTemp(const FileRestoreResumeInfo &point) {
    std::vector<std::string> parts;
    int folder = -1;
    int error = 0;
    // All must hold: the temp sits in its item's folder, has the prefix, lies below the
    // destination and its folder can be opened; otherwise the file is left as it is. Its name is
    // forgotten only once unlinkat succeeds.
    if (getParent(point.temp_path) == getParent(point.path) &&
        isTempName(lastPart(point.temp_path)) && m_target.below(point.temp_path, parts) &&
        m_target.openParent(parts, folder, error) == RestoreTarget::WALK_OK) {
        VANE_LOG(INFO, kComponent, "Remove temp '%s' of '%s', which nothing continues",
                 point.temp_path.c_str(), point.path.c_str());
        if (::unlinkat(folder, parts.back().c_str(), 0) == 0) {
            forgetTemp(parts.back());
        }
        ::close(folder);
    }
}

// Returns whether the item still needs work. A path other than the current one starts a new
// RestoringObject, first failing a file left unfinished; ids in m_ended are ignored, so the
// remaining chunks of a failed file are dropped.
bool FileRestoreWriteFileWorker::takeItem(const PObject &item) {
    const std::string path = item["path"].asString();
    const uint64_t id = item["id"].asUInt64();
    if (m_ended.count(id) > 0) {
        VANE_LOG(DEBUG, kComponent, "%s already done", path.c_str());
        return false;
    }
    if (!m_current || m_current->path != path) {
        abandonCurrent();
        m_current = std::make_shared<RestoringObject>(path);
        m_current->id = id;
        if (!m_target.below(path, m_current->parts)) {
            VANE_LOG(ERROR, kComponent, "'%s' does not lie below the restore destination '%s'",
                     path.c_str(), m_target.destination().c_str());
            m_current->parts.clear();
            // Reported at once; the object stays current, so further messages for its path meet
            // the done check below.
            m_current->setDone(RESTORE_RECORD_FAILED, kFailed);
            report(&item);
            return false;
        }
    }
    // A finished item with the same path, e.g. one skipped or kept, swallows any further message
    // for it.
    if (m_current->done) {
        VANE_LOG(DEBUG, kComponent, "%s already done", path.c_str());
        return false;
    }
    return true;
}

void FileRestoreWriteFileWorker::abandonCurrent() {
    // Only a started, unfinished file has a temp path and no outcome; done items and folders
    // return at once.
    if (!m_current || m_current->done || m_current->tempPath.empty()) {
        return;
    }
    RestoringObject &object = *m_current;
    VANE_LOG(ERROR, kComponent, "'%s' was left at %llu of %llu bytes", object.path.c_str(),
             ull(object.progress), ull(object.size));
    object.setDone(RESTORE_RECORD_FAILED, kFailed);
    removeTemp();
    storeResumePoint(FileRestoreResumeInfo());
    // The id goes into m_ended so chunks of it that come later are dropped; report gets no item,
    // so no metadata is applied.
    m_ended.insert(object.id);
    report(nullptr);
}

void FileRestoreWriteFileWorker::handleUndecodable(const PObject &item) {
    if (!takeItem(item)) {
        return;
    }
    VANE_LOG(ERROR, kComponent, "Chunk of '%s' at %llu cannot be expanded", m_current->path.c_str(),
             ull(item["offset"].asUInt64()));
    // The item fails as a whole; endItem removes its temp and puts its id into m_ended.
    m_current->setDone(RESTORE_RECORD_FAILED, kFailed);
    endItem(item);
}

void FileRestoreWriteFileWorker::handleObject(const PObject &item) {
    if (!takeItem(item)) {
        return;
    }
    const std::string path = m_current->path;
    const int type = static_cast<int>(item["file_type"].asInteger());
    switch (type) {
    case kTypeFile:
        handleFile(item);
        break;
    case kTypeFolder:
        handleFolder(item);
        break;
    case kTypeSourceError: {
        // Ends the item here rather than through endItem: the id is not put into m_ended, and the
        // log call passes false where report passes true.
        m_current->setDone(RESTORE_RECORD_FAILED, vanenvk::LOG_PATH_RESTORE_SOURCE_ERROR);
        removeTemp();
        storeResumePoint(FileRestoreResumeInfo());
        m_context->setRestoreIdDone(m_current->id, RESTORE_RECORD_FAILED);
        Json::Value args = m_current->logArgs;
        args["path"] = path;
        args["error_code"] = item["error_code"].asString();
        InsertRunningTaskLog(vanenvk::LOG_PATH_RESTORE_SOURCE_ERROR, args, m_event, false);
        return;
    }
    case kTypeNotSupportedRemote:
        m_current->setDone(RESTORE_RECORD_NOT_SUPPORTED,
                           vanenvk::LOG_PATH_RESTORE_NOT_SUPPORT_REMOTE);
        break;
    case kTypeNotSupported:
        m_current->setDone(RESTORE_RECORD_NOT_SUPPORTED, vanenvk::LOG_PATH_RESTORE_NOT_SUPPORT);
        break;
    // An unknown type sets no outcome: nothing is reported, and the next message for the same path
    // goes on with this object.
    default:
        break;
    }
    // handleFile leaves a file undone between chunks; only its last chunk, a skip or a failure
    // ends it here.
    if (m_current->done) {
        endItem(item);
    }
}

void FileRestoreWriteFileWorker::endItem(const PObject &item) {
    RestoringObject &object = *m_current;
    // Whatever ended the item, its half-written data is of no use.
    const bool hadTemp = !object.tempPath.empty();
    removeTemp();
    // A file clears the point even with no temp left: after a successful rename tempPath is empty,
    // while the point may still name the file from its previous chunk.
    if (hadTemp || static_cast<int>(item["file_type"].asInteger()) == kTypeFile) {
        storeResumePoint(FileRestoreResumeInfo());
    }
    if (object.error != RESTORE_RECORD_OK) {
        // Only failures are remembered: a finished item's later messages meet the done check in
        // takeItem while it stays current.
        m_ended.insert(object.id);
    }
    report(&item);
}

void FileRestoreWriteFileWorker::report(const PObject *item) {
    RestoringObject &object = *m_current;
    // Metadata only for items that ended OK, were not skipped and came with an item to read it
    // from; a file's goes through its still-open descriptor, which is why the descriptors close
    // only after this.
    if (item != nullptr && object.logType != kSkipped && object.error == RESTORE_RECORD_OK) {
        if (stackAndRestoreMetadata(object.path, *item) != 0) {
            VANE_LOG(WARNING, kComponent, "Failed to stackAndRestoreMetadata of file '%s'",
                     object.path.c_str());
        }
    }
    // Written and renamed: nothing more goes through these.
    object.closeFile();
    object.closeParent();
    m_context->setRestoreIdDone(object.id, object.error);
    Json::Value args = object.logArgs;
    args["path"] = object.path;
    InsertRunningTaskLog(object.logType, args, m_event, true);
}

// Walks from the destination to the item's folder. The first call keeps the folder's descriptor
// and identity; later chunks check that the walk still reaches the same folder. Returns false only
// after setting an outcome.
bool FileRestoreWriteFileWorker::checkParent() {
    RestoringObject &object = *m_current;
    const std::string parentPath = getParent(object.path);
    int folder = -1;
    int error = 0;
    const RestoreTarget::Walk walk = m_target.openParent(object.parts, folder, error);
    if (walk == RestoreTarget::WALK_OK) {
        RestoreTarget::Identity identity;
        if (!RestoreTarget::identify(folder, identity)) {
            error = errno;
            ::close(folder);
            VANE_LOG(ERROR, kComponent, "FSStat failed for '%s'", parentPath.c_str());
            object.setDone(RESTORE_RECORD_FAILED, kFailed);
            return false;
        }
        if (object.parent < 0) {
            object.parent = folder;
            object.parentIdentity = identity;
            // Each folder is swept once per stage, the first time an item is placed in it.
            removeStrayTemps();
            return true;
        }
        ::close(folder);
        // A later chunk: the path must still lead to the folder that holds
        // the temporary file, or the finished file would land elsewhere.
        if (identity == object.parentIdentity) {
            return true;
        }
        VANE_LOG(ERROR, kComponent, "Parent '%s' changed while '%s' was written",
                 parentPath.c_str(), object.path.c_str());
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return false;
    }
    if (walk == RestoreTarget::WALK_FAILED) {
        VANE_LOG(ERROR, kComponent, "FSStat failed for '%s'", parentPath.c_str());
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return false;
    }
    // A missing parent is a failure whatever the conflict handling: nothing
    // was there to keep.
    if (walk == RestoreTarget::WALK_NOT_FOLDER && isSkip()) {
        object.setDone(RESTORE_RECORD_OK, kSkipped);
        return false;
    }
    // The log entry for either failure below names the parent.
    object.logArgs["parent_path"] = parentPath;
    if (walk == RestoreTarget::WALK_NOT_FOLDER) {
        VANE_LOG(ERROR, kComponent, "Parent '%s' is not a folder", parentPath.c_str());
        object.setDone(RESTORE_RECORD_FAILED, vanenvk::LOG_PATH_RESTORE_PARENT_TYPE_CONFLICT);
    } else {
        VANE_LOG(ERROR, kComponent, "Parent '%s' not exists", parentPath.c_str());
        object.setDone(RESTORE_RECORD_FAILED, vanenvk::LOG_PATH_RESTORE_PARENT_NOT_EXIST);
    }
    return false;
}

// Decides against whatever already has the item's name, looked at without following a link. True
// means write, with overwritten telling whether something was there; false comes after an outcome
// is set. Example: a folder over a folder is kept as restored, a folder over a file removes the
// file first.
bool FileRestoreWriteFileWorker::checkDestination(bool isFolder, bool &overwritten) {
    RestoringObject &object = *m_current;
    overwritten = false;
    const std::string &name = object.parts.back();
    struct stat st {};
    if (::fstatat(object.parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        VANE_LOG(ERROR, kComponent, "FSStat failed for '%s'", object.path.c_str());
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return false;
    }
    // Skip keeps whatever exists there, of any type.
    if (isSkip()) {
        object.setDone(RESTORE_RECORD_OK, kSkipped);
        return false;
    }
    if (S_ISDIR(st.st_mode) && isFolder) {
        // Kept with its contents.
        object.setDone(RESTORE_RECORD_OK, kRestored);
        return false;
    }
    // A file over a file or link needs no removal: the rename replaces it in
    // one step, and a link is replaced, never followed.
    if (S_ISDIR(st.st_mode) || isFolder) {
        const int error = RestoreTarget::removeTree(object.parent, name);
        if (error != 0) {
            VANE_LOG(ERROR, kComponent, "FSRemove '%s' failed, %d", object.path.c_str(), error);
            object.setDone(RESTORE_RECORD_FAILED, kFailed);
            return false;
        }
    }
    overwritten = true;
    return true;
}

// Every path sets an outcome, so handleObject ends each folder item at once.
void FileRestoreWriteFileWorker::handleFolder(const PObject &item) {
    RestoringObject &object = *m_current;
    if (item["skip"].asBool()) {
        object.setDone(RESTORE_RECORD_OK, kSkipped);
        return;
    }
    bool overwritten = false;
    if (!checkParent() || !checkDestination(true, overwritten)) {
        return;
    }
    // Created by this process, root's when run as root; owner and mode come
    // with the folder's metadata when the stage ends.
    if (::mkdirat(object.parent, object.parts.back().c_str(), kNewFolderMode) != 0) {
        VANE_LOG(ERROR, kComponent, "FSMKDirP '%s' failed", object.path.c_str());
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return;
    }
    // The new folder keeps kNewFolderMode until the stacked metadata is applied at the stage's
    // end.
    object.setDone(RESTORE_RECORD_OK, overwritten ? kOverwritten : kRestored);
}

// O_EXCL makes an existing entry of the drawn name an error instead of something opened, and
// O_NOFOLLOW refuses a link; only EEXIST leads to another name, up to kTempNameTries names.
bool FileRestoreWriteFileWorker::openTemp() {
    RestoringObject &object = *m_current;
    const std::string folder = getParent(object.path);
    for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
        const std::string name = nextTempName();
        const std::string tempPath = joinPath(folder, name);
        const int fd = ::openat(object.parent, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTempMode);
        if (fd >= 0) {
            object.file = fd;
            object.tempPath = tempPath;
            // usedTemp outlives removeTemp and the rename, unlike tempPath; storeResumePoint and
            // removeStrayTemps spare the temp it names.
            object.usedTemp = tempPath;
            object.progress = 0;
            return true;
        }
        const int error = errno;
        // Whatever has the name, nothing of ours is there.
        forgetTemp(name);
        // On the last attempt even EEXIST fails the item.
        if (error != EEXIST || attempt + 1 == kTempNameTries) {
            VANE_LOG(ERROR, kComponent, "Failed to open temp file %s, error %d", tempPath.c_str(),
                     error);
            object.setDone(RESTORE_RECORD_FAILED, transferSystemErrorCodeToRestoreLogType(error));
            return false;
        }
    }
    return false;
}

// The temporary file of an earlier run, named by the resume point: only a
// temporary file of ours, beside the item, and only as it is.
bool FileRestoreWriteFileWorker::reopenTemp() {
    RestoringObject &object = *m_current;
    const FileRestoreResumeInfo point =
        BackupDataManager::getInstance()->getFileRestoreResumeInfo();
    const std::string name = lastPart(point.temp_path);
    if (getParent(point.temp_path) != getParent(object.path) || !isTempName(name)) {
        VANE_LOG(ERROR, kComponent, "Failed to open temp file %s, error %d",
                 point.temp_path.c_str(), EINVAL);
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return false;
    }
    // No O_CREAT: a temp that has gone fails the item instead of being made anew and empty.
    const int fd = ::openat(object.parent, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = fd < 0 ? errno : EINVAL;
        if (fd >= 0) {
            ::close(fd);
        }
        VANE_LOG(ERROR, kComponent, "Failed to open temp file %s, error %d",
                 point.temp_path.c_str(), error);
        object.setDone(RESTORE_RECORD_FAILED, transferSystemErrorCodeToRestoreLogType(error));
        return false;
    }
    object.file = fd;
    object.tempPath = point.temp_path;
    object.usedTemp = point.temp_path;
    // The file's length on disk becomes progress, so the next chunk must start exactly there: a
    // temp holding 4096 bytes accepts only a chunk at offset 4096.
    object.progress = static_cast<uint64_t>(st.st_size);
    return true;
}

// Names are saved to the database a batch at a time, before any file is made with them. Example:
// 1000 owned names plus a batch of 64 make 1064, and the 40 oldest are dropped to keep 1024.
std::string FileRestoreWriteFileWorker::nextTempName() {
    loadOwnedTemps();
    if (m_unusedTemps.empty()) {
        for (size_t i = 0; i < kTempNameBatch; ++i) {
            const std::string name = kTempPrefix + TmpNameGen::getInstance().getTmpName();
            m_unusedTemps.push_back(name);
            m_ownedTemps.push_back(name);
        }
        if (m_ownedTemps.size() > kMaxOwnedTemps) {
            m_ownedTemps.erase(m_ownedTemps.begin(),
                               m_ownedTemps.end() - static_cast<std::ptrdiff_t>(kMaxOwnedTemps));
        }
        // Should the save fail, the names serve all the same: a file of
        // theirs that a kill leaves behind is then never removed, which is
        // all that failure costs.
        if (saveFileRestoreTempNames(m_ownedTemps)) {
            m_savedTemps = m_ownedTemps;
        }
    }
    const std::string name = m_unusedTemps.front();
    m_unusedTemps.pop_front();
    return name;
}

void FileRestoreWriteFileWorker::loadOwnedTemps() {
    if (m_ownedTempsLoaded) {
        return;
    }
    m_ownedTempsLoaded = true;
    // Names not of the exact temp shape, and repeats, are dropped as they are read.
    for (const std::string &name : loadFileRestoreTempNames()) {
        if (hasTempShape(name) && !isOwnedTemp(name)) {
            m_ownedTemps.push_back(name);
        }
    }
    // Records what the database holds, so saveOwnedTemps writes only after a change.
    m_savedTemps = m_ownedTemps;
}

void FileRestoreWriteFileWorker::forgetTemp(const std::string &name) {
    // Removes every copy of the name.
    m_ownedTemps.erase(std::remove(m_ownedTemps.begin(), m_ownedTemps.end(), name),
                       m_ownedTemps.end());
}

bool FileRestoreWriteFileWorker::isOwnedTemp(const std::string &name) const {
    return std::find(m_ownedTemps.begin(), m_ownedTemps.end(), name) != m_ownedTemps.end();
}

void FileRestoreWriteFileWorker::saveOwnedTemps() {
    // Nothing was read or drawn in this stage, so the saved list stands as it is.
    if (!m_ownedTempsLoaded) {
        return;
    }
    // Names drawn and never used have no file.
    for (const std::string &unused : m_unusedTemps) {
        forgetTemp(unused);
    }
    m_unusedTemps.clear();
    if (m_ownedTemps != m_savedTemps && saveFileRestoreTempNames(m_ownedTemps)) {
        m_savedTemps = m_ownedTemps;
    }
}

// A temporary file that no saved point named outlived a daemon killed while
// it was written. Only what the daemon itself made is removed: a name saved
// as ours before its file existed, of the generator's very shape, a single
// regular file of this process's user with the mode it was made with.
// Anything else is the user's, whatever its name.
void FileRestoreWriteFileWorker::removeStrayTemps() {
    RestoringObject &object = *m_current;
    const std::pair<dev_t, ino_t> key(object.parentIdentity.device, object.parentIdentity.inode);
    // Keyed by device and inode rather than by path, so a folder is listed once per stage however
    // its path reaches it.
    if (!m_swept.insert(key).second) {
        return;
    }
    loadOwnedTemps();
    if (m_ownedTemps.empty()) {
        return;
    }
    const int listing = ::openat(object.parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // fdopendir takes over listing and closedir closes it; only when fdopendir fails is listing
    // closed by hand.
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (dir == nullptr) {
        if (listing >= 0) {
            ::close(listing);
        }
        return;
    }
    const std::string folder = getParent(object.path);
    // The saved point's temp and the current object's are spared: a later chunk may continue them.
    const std::string kept = BackupDataManager::getInstance()->getFileRestoreResumeInfo().temp_path;
    const uid_t self = ::geteuid();
    std::vector<std::string> stray;
    while (const struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!hasTempShape(name) || !isOwnedTemp(name) || joinPath(folder, name) == kept ||
            joinPath(folder, name) == object.usedTemp) {
            continue;
        }
        struct stat st {};
        // Looked at without following a link; each test below must pass for the entry to be
        // removed.
        if (::fstatat(object.parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == self && (st.st_mode & 07777) == kTempMode &&
            st.st_nlink == 1) {
            stray.push_back(name);
        }
    }
    ::closedir(dir);
    // Removed only after the listing is closed, so the folder is not changed while readdir walks
    // it.
    for (const std::string &name : stray) {
        VANE_LOG(INFO, kComponent, "Remove temp '%s', which nothing continues",
                 joinPath(folder, name).c_str());
        if (::unlinkat(object.parent, name.c_str(), 0) == 0) {
            forgetTemp(name);
        }
    }
}

void FileRestoreWriteFileWorker::removeTemp() {
    RestoringObject &object = *m_current;
    // Without a temp path the descriptor is the restored file itself.
    if (object.tempPath.empty()) {
        return;
    }
    object.closeFile();
    const std::string name = lastPart(object.tempPath);
    // Without an open parent no unlink is tried and the name stays owned; tempPath is cleared
    // either way.
    if (object.parent >= 0 && ::unlinkat(object.parent, name.c_str(), 0) == 0) {
        forgetTemp(name);
    }
    object.tempPath.clear();
}

bool FileRestoreWriteFileWorker::writeChunk(const PObject &item) {
    RestoringObject &object = *m_current;
    const uint64_t offset = item["offset"].asUInt64();
    const uint64_t length = item["length"].asUInt64();
    const PObject::buffer_type &buffer = item["buffer"].asBuffer();
    // Data is written where the server says, and only where the file has
    // grown to: a chunk out of order would leave a hole or overwrite.
    if (offset != object.progress) {
        VANE_LOG(ERROR, kComponent, "Chunk of '%s' at %llu, the file holds %llu",
                 object.path.c_str(), ull(offset), ull(object.progress));
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return false;
    }
    uint64_t written = 0;
    // pwrite may write less than asked; the loop goes on from where it stopped. Example: a 10-byte
    // chunk at offset 100 written as 6 and then 4 bytes writes at 100 and then at 106.
    while (written < length) {
        const ssize_t count =
            ::pwrite(object.file, buffer.data + written, static_cast<size_t>(length - written),
                     static_cast<off_t>(offset + written));
        if (count <= 0) {
            // A return of 0 would never advance the loop, so it counts as EIO.
            const int error = count < 0 ? errno : EIO;
            VANE_LOG(ERROR, kComponent,
                     "Cannot write all bytes into file, length: %llu, write: %llu, error: %d",
                     ull(length), ull(written), error);
            // The descriptor closes at once; the temp itself goes when endItem ends the item.
            object.closeFile();
            object.setDone(RESTORE_RECORD_FAILED, transferSystemErrorCodeToRestoreLogType(error));
            return false;
        }
        written += static_cast<uint64_t>(count);
    }
    object.progress += length;
    return true;
}

void FileRestoreWriteFileWorker::handleFile(const PObject &item) {
    RestoringObject &object = *m_current;
    if (item["skip"].asBool()) {
        object.setDone(RESTORE_RECORD_OK, kSkipped);
        return;
    }
    const uint64_t offset = item["offset"].asUInt64();
    const uint64_t length = item["length"].asUInt64();
    const uint64_t size = item["size"].asUInt64();
    // length > size - offset checks the end without computing offset + length, which could
    // overflow; e.g. offset 100, length 60, size 150 fails since 60 > 50. Once a file is open,
    // each chunk must give the same size as before.
    if (item["buffer"].asBuffer().size != length || offset > size || length > size - offset ||
        (object.file >= 0 && size != object.size)) {
        VANE_LOG(ERROR, kComponent, "Chunk of '%s' does not fit: offset %llu, length %llu of %llu",
                 object.path.c_str(), ull(offset), ull(length), ull(size));
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return;
    }

    // Only a chunk at offset 0 for an object with no temp opens a new temp; any other chunk must
    // continue the file the resume point names.
    if (offset == 0 && object.tempPath.empty()) {
        if (!checkParent() || !openTemp()) {
            return;
        }
    } else {
        const FileRestoreResumeInfo point =
            BackupDataManager::getInstance()->getFileRestoreResumeInfo();
        // On this run the point was stored after the previous chunk; after a restart it is the
        // point saved before.
        if (point.path != object.path) {
            VANE_LOG(ERROR, kComponent, "Downloaded middle of not resuming file '%s'",
                     object.path.c_str());
            object.setDone(RESTORE_RECORD_FAILED, kFailed);
            return;
        }
        if (!checkParent()) {
            return;
        }
        // A restarted daemon holds no descriptor yet and reopens the temp the point names.
        if (object.file < 0 && !reopenTemp()) {
            return;
        }
    }
    if (object.file < 0) {
        VANE_LOG(ERROR, kComponent, "current file_ptr is NULL");
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return;
    }
    object.size = size;
    if (!writeChunk(item)) {
        return;
    }

    // Not the last chunk: the point now names this temp and its progress, so a restart can go on
    // from here.
    if (offset + length != size) {
        FileRestoreResumeInfo point;
        point.running_task_id = m_event.running_task_id;
        point.path = object.path;
        point.temp_path = object.tempPath;
        point.progress = object.progress;
        storeResumePoint(point);
        return;
    }

    struct stat st {};
    // The temp must hold exactly the item's size before it replaces anything.
    if (::fstat(object.file, &st) != 0 || static_cast<uint64_t>(st.st_size) != size) {
        VANE_LOG(ERROR, kComponent, "Temp file of '%s' holds %lld bytes, not %llu",
                 object.path.c_str(), static_cast<long long>(st.st_size), ull(size));
        object.setDone(RESTORE_RECORD_FAILED, kFailed);
        return;
    }
    bool overwritten = false;
    // Checked only now, with the whole file written; a skip or failure here leaves the temp for
    // endItem to remove.
    if (!checkDestination(false, overwritten)) {
        return;
    }
    const std::string tempName = lastPart(object.tempPath);
    // Both names are in the same parent folder, so the finished file replaces the old one in a
    // single rename.
    if (::renameat(object.parent, tempName.c_str(), object.parent, object.parts.back().c_str()) !=
        0) {
        const int error = errno;
        VANE_LOG(ERROR, kComponent, "FSRename '%s' to '%s' failed, %d", object.tempPath.c_str(),
                 object.path.c_str(), error);
        object.setDone(RESTORE_RECORD_FAILED, transferSystemErrorCodeToRestoreLogType(error));
        return;
    }
    // The open descriptor now stands for the restored file: its metadata
    // goes there.
    forgetTemp(tempName);
    // With tempPath empty, endItem's removeTemp leaves the restored file alone.
    object.tempPath.clear();
    object.setDone(RESTORE_RECORD_OK, overwritten ? kOverwritten : kRestored);
}

// A folder's metadata is only stacked here; a file's is applied at once through its open
// descriptor, and other types get none. A failure is logged to the task as a metadata error and
// returns -1.
int FileRestoreWriteFileWorker::stackAndRestoreMetadata(const std::string &path,
                                                        const PObject &item) {
    const int type = static_cast<int>(item["file_type"].asInteger());
    if (type == kTypeFolder) {
        m_folders.push_back(FileMetadata::fromItem(item));
        return 0;
    }
    if (type != kTypeFile) {
        return 0;
    }
    const FileMetadata metadata = FileMetadata::fromItem(item);
    if (m_current->file < 0 || restoreMetadata(metadata, m_current->file) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed to restoreMetadata of file '%s'", path.c_str());
        insertRestoreMetadataFailLog(path);
        return -1;
    }
    return 0;
}

void FileRestoreWriteFileWorker::restoreStackedFolders() {
    // In the reverse of the order the folders arrived. Each folder is found again from the
    // destination and opened without following a link, so a name that now ends in a link gets no
    // metadata.
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
        const FileMetadata &metadata = *it;
        std::vector<std::string> parts;
        int parent = -1;
        int error = 0;
        int fd = -1;
        if (m_target.below(metadata.path, parts) &&
            m_target.openParent(parts, parent, error) == RestoreTarget::WALK_OK) {
            fd = ::openat(parent, parts.back().c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(parent);
        }
        if (fd < 0 || restoreMetadata(metadata, fd) != 0) {
            VANE_LOG(WARNING, kComponent, "restoreMetadata stack_dir '%s' failed",
                     metadata.path.c_str());
            insertRestoreMetadataFailLog(metadata.path);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Emptied so the folders are not applied again.
    m_folders.clear();
}

void FileRestoreWriteFileWorker::insertRestoreMetadataFailLog(const std::string &path) {
    Json::Value args(Json::objectValue);
    args["path"] = path;
    InsertRunningTaskLog(vanenvk::LOG_PATH_RESTORE_METADATA_ERROR, args, m_event, true);
}
