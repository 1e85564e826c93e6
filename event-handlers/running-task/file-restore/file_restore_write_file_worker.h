#pragma once

#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "event-handlers/running-task/file-restore/restore_target.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_worker.h"
#include "shared-struct/log_type.h"
#include "system-db/system-db-data.h"

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct FileRestoreResumeInfo;

// The item being written. A file keeps one object across its chunks, with
// its temporary file and the folder that holds it open.
class RestoringObject {
public:
    explicit RestoringObject(std::string path);
    ~RestoringObject();
    RestoringObject(const RestoringObject &) = delete;
    RestoringObject &operator=(const RestoringObject &) = delete;

    // The first call decides the outcome; later ones are only logged.
    void setDone(RestoreRecordError error, vanenvk::LogType type);
    void closeFile();
    void closeParent();

    bool done = false;
    // The server's id of the item.
    uint64_t id = 0;
    RestoreRecordError error = RESTORE_RECORD_OK;
    vanenvk::LogType logType = vanenvk::LOG_PATH_RESTORE;
    Json::Value logArgs{Json::objectValue};
    // As the server sent it.
    std::string path;
    // Components below the restore destination; empty when the path was refused.
    std::vector<std::string> parts;
    // Of the temporary file, as a path of the Mac; usedTemp keeps it after
    // the file was renamed into place or removed.
    std::string tempPath;
    std::string usedTemp;
    int file = -1;
    // The folder holding path and its temporary file, and which folder that is.
    int parent = -1;
    RestoreTarget::Identity parentIdentity;
    // Bytes in the temporary file, and the size the file is to have.
    uint64_t progress = 0;
    uint64_t size = 0;
};

// Metadata of one item; a key the item lacks keeps the default, which
// leaves that attribute as it is.
struct FileMetadata {
    static constexpr uint32_t kUnset = 0xFFFFFFFFu;

    std::string path;
    int32_t uid = -1;
    int32_t gid = -1;
    uint32_t atime = kUnset;
    uint32_t mtime = kUnset;
    uint32_t mode = kUnset;
    std::string acl;
    uint32_t acl_size = 0;
    uint32_t acl_archive = 0;
    PObject xattr;

    static FileMetadata fromItem(const PObject &item);
};

// Owner, then permissions (a change of owner clears setuid and setgid),
// times and extended attributes, onto the open file or folder `fd`; stops at
// the first failure. 0 or -1.
int restoreMetadata(const FileMetadata &metadata, int fd);

// The part of the path before its last "/": "/" when that "/" is the first
// character, the whole path when it holds none.
std::string getParent(const std::string &path);

// Last stage of the file restore: creates folders, writes files through a
// temporary file renamed into place with their last chunk, restores their
// metadata, and gives every item one outcome (done id and running-task log).
// Nothing outside the restore destination is created, changed or removed.
class FileRestoreWriteFileWorker : public PipelineWorker {
public:
    explicit FileRestoreWriteFileWorker(FileRestoreContext *context);
    ~FileRestoreWriteFileWorker() override;
    void run() override;

    void handleObject(const PObject &item);
    // A chunk of the item that could not be expanded: the item fails.
    void handleUndecodable(const PObject &item);
    void handleFile(const PObject &item);
    void handleFolder(const PObject &item);
    // True when the current item's parent is a folder below the destination
    // (opened, or still the one opened for an earlier chunk).
    bool checkParent();
    // True when writing may go on; `overwritten` tells whether something in
    // the way was replaced.
    bool checkDestination(bool isFolder, bool &overwritten);
    int stackAndRestoreMetadata(const std::string &path, const PObject &item);
    void insertRestoreMetadataFailLog(const std::string &path);
    // Restores the metadata of the folders met so far, the last one first.
    void restoreStackedFolders();

private:
    // Makes the item's object the current one; false when this message
    // needs nothing more.
    bool takeItem(const PObject &item);
    // The current file, when its last chunk never came, fails.
    void abandonCurrent();
    // Ends the current object once it is done: its temporary file, the
    // resume point, its outcome.
    void endItem(const PObject &item);
    bool isSkip() const;
    bool openTemp();
    // The name for the next temporary file. Names are drawn in batches, and
    // a batch is saved as ours before any file of it exists.
    std::string nextTempName();
    // Takes the saved names of our temporary files, once.
    void loadOwnedTemps();
    // A temporary file of that name is gone, or what has the name is not ours.
    void forgetTemp(const std::string &name);
    bool isOwnedTemp(const std::string &name) const;
    // When the stage ends: the names whose files may still exist.
    void saveOwnedTemps();
    // Once per folder: temporary files in the current item's folder that
    // an earlier run of ours made and left, and the resume point does not
    // name.
    void removeStrayTemps();
    bool reopenTemp();
    bool writeChunk(const PObject &item);
    void removeTemp();
    // Only one point exists: the temporary file of the point it replaces is
    // removed unless the current item holds it.
    void storeResumePoint(const FileRestoreResumeInfo &point);
    void removeStoredTemp(const FileRestoreResumeInfo &point);
    // `item` is null for a file whose chunks stopped coming.
    void report(const PObject *item);

    FileRestoreContext *m_context;
    BackupRestoreEvent m_event;
    RestoreTarget m_target;
    std::shared_ptr<RestoringObject> m_current;
    std::vector<FileMetadata> m_folders;
    // Files that failed or were left before their last chunk: a later chunk
    // of one is not a new item.
    std::set<uint64_t> m_ended;
    // Folders already rid of stray temporary files, by device and inode.
    std::set<std::pair<dev_t, ino_t>> m_swept;
    // Names of our temporary files that may exist, oldest first: left by
    // earlier runs, in use, or drawn and not used yet (those also in
    // m_unusedTemps). m_savedTemps is what the database holds.
    std::vector<std::string> m_ownedTemps;
    std::deque<std::string> m_unusedTemps;
    std::vector<std::string> m_savedTemps;
    bool m_ownedTempsLoaded = false;
};
