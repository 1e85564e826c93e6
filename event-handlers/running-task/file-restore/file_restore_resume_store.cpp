/*
 * Keeps the file restore's resume point in two places: the in-memory copy held by
 * BackupDataManager, and a JSON record in the system database under one config key. g_mutex
 * serialises the database reads and writes of that record. Loading prefers the memory copy and
 * falls back to the database on a fresh start; storing writes both, saving writes only the
 * database, and dropping clears both for a matching task. A separate key holds a JSON array of
 * temporary file names.
 */
#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"

#include "core/lib/json/bounded_json.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "macsim/host_root.h"
#include "system-db/system-db.h"

#include <json/json.h>

#include <mutex>
#include <sstream>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "file-restore-resume"

namespace {

const char kComponent[] = "running_task_file_restore";
const char kConfigKey[] = "file_restore_resume_info";
const char kTempNamesKey[] = "file_restore_temp_names";

std::mutex g_mutex;

bool same(const FileRestoreResumeInfo &a, const FileRestoreResumeInfo &b) {
    return a.running_task_id == b.running_task_id && a.path == b.path &&
           a.temp_path == b.temp_path && a.progress == b.progress;
}

// Empty means every field equals that of a default-constructed point.
bool isEmpty(const FileRestoreResumeInfo &info) {
    return same(info, FileRestoreResumeInfo());
}

std::string toText(const FileRestoreResumeInfo &info) {
    Json::Value value(Json::objectValue);
    value["running_task_id"] = Json::UInt64(info.running_task_id);
    value["path"] = info.path;
    value["temp_path"] = info.temp_path;
    value["progress"] = Json::UInt64(info.progress);
    // No indentation gives the one-line form that writeLocked compares with the stored text.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool fromText(const std::string &text, FileRestoreResumeInfo &info) {
    Json::Value value;
    // A record missing any field, or with a field of the wrong type, is rejected whole, and info
    // is left untouched.
    if (!boundedjson::parse(text, value, "a file restore's resume record") || !value.isObject() ||
        !value["running_task_id"].isUInt64() || !value["progress"].isUInt64() ||
        !value["path"].isString() || !value["temp_path"].isString()) {
        return false;
    }
    info.running_task_id = value["running_task_id"].asUInt64();
    info.path = value["path"].asString();
    info.temp_path = value["temp_path"].asString();
    info.progress = value["progress"].asUInt64();
    return true;
}

// Under g_mutex.
void writeLocked(const FileRestoreResumeInfo &info) {
    // A read costs no synced write; most polls find the point unchanged.
    const std::string text = toText(info);
    std::string saved;
    // Writes only when the stored text differs; a failed read also leads to a write.
    if (SystemDB::getConfig(kConfigKey, saved) == 0 && saved == text) {
        return;
    }
    if (SystemDB::setConfig(kConfigKey, text) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed to save the file restore resume point");
    }
}

} // namespace

FileRestoreResumeInfo loadFileRestoreResumeInfo() {
    BackupDataManager *state = BackupDataManager::getInstance();
    FileRestoreResumeInfo info = state->getFileRestoreResumeInfo();
    // A non-empty memory copy wins, so the database is read only while memory holds nothing.
    if (!isEmpty(info)) {
        return info;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string text;
    FileRestoreResumeInfo saved;
    // A missing, empty or malformed record returns the empty memory copy.
    if (SystemDB::getConfig(kConfigKey, text) != 0 || text.empty() || !fromText(text, saved)) {
        return info;
    }
    // An empty stored record is returned but not copied into memory.
    if (!isEmpty(saved)) {
        VANE_LOG(INFO, kComponent, "Resume point of running task %llu taken from the database",
                 static_cast<unsigned long long>(saved.running_task_id));
        state->setFileRestoreResumeInfo(saved);
    }
    return saved;
}

void storeFileRestoreResumeInfo(const FileRestoreResumeInfo &info) {
    // Unlike saveFileRestoreResumeInfo below, which writes only the database, this also updates
    // the memory copy.
    BackupDataManager::getInstance()->setFileRestoreResumeInfo(info);
    std::lock_guard<std::mutex> lock(g_mutex);
    writeLocked(info);
}

void saveFileRestoreResumeInfo(const FileRestoreResumeInfo &info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    writeLocked(info);
}

void dropFileRestoreResumeInfo(uint64_t runningTaskId) {
    const FileRestoreResumeInfo info = loadFileRestoreResumeInfo();
    // Only the point of the named task is dropped; another task's point stays.
    if (info.running_task_id != runningTaskId || isEmpty(info)) {
        return;
    }
    if (!info.temp_path.empty()) {
        VANE_LOG(INFO, kComponent, "Remove temp '%s' of ended running task %llu",
                 info.temp_path.c_str(), static_cast<unsigned long long>(runningTaskId));
        FSRemove(macsim::hostPath(info.temp_path));
    }
    storeFileRestoreResumeInfo(FileRestoreResumeInfo());
}

std::vector<std::string> loadFileRestoreTempNames() {
    std::vector<std::string> names;
    std::string text;
    Json::Value value;
    if (SystemDB::getConfig(kTempNamesKey, text) != 0 || text.empty() ||
        !boundedjson::parse(text, value, "the file restore's temporary names") ||
        !value.isArray()) {
        return names;
    }
    for (const Json::Value &name : value) {
        // Non-string entries are skipped rather than failing the whole list.
        if (name.isString()) {
            names.push_back(name.asString());
        }
    }
    return names;
}

bool saveFileRestoreTempNames(const std::vector<std::string> &names) {
    Json::Value value(Json::arrayValue);
    for (const std::string &name : names) {
        value.append(name);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Returns false when the database refuses the write; the list is then not stored.
    if (SystemDB::setConfig(kTempNamesKey, Json::writeString(builder, value)) != 0) {
        VANE_LOG(WARNING, kComponent, "Failed to save the file restore's temporary names");
        return false;
    }
    return true;
}
