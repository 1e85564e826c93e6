#include "service/running_task_handler.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/backup_handler.h"
#include "event-handlers/running-task/file-restore/file_restore_handler.h"
#include "event-handlers/running-task/pre_backup_handler.h"

#include <map>
#include <mutex>

namespace {

// One row per handler class; tests replace a class through ScopedOverride.
template <class Handler> std::unique_ptr<RunningTaskHandler> make() {
    return std::make_unique<Handler>();
}

const RunningTaskHandlerTable::Entry kBackup{"BackupHandler", &make<BackupHandler>};
const RunningTaskHandlerTable::Entry kPreBackup{"PreBackupHandler", &make<PreBackupHandler>};
const RunningTaskHandlerTable::Entry kFileRestore{"FileRestoreHandler", &make<FileRestoreHandler>};

using Overrides = std::map<std::string, std::function<std::unique_ptr<RunningTaskHandler>()>>;

// Function-local, so that an override made by a static object of another
// unit (a test program's) finds the registry built.
std::mutex &overrideMutex() {
    static std::mutex mutex;
    return mutex;
}
Overrides &overrides() {
    static Overrides map;
    return map;
}

} // namespace

EventAction RunningTaskHandler::handle(BackupRestoreEvent &) {
    VANE_LOG(INFO, "default_component", "Dummy handler");
    return EVENT_ACTION_DONE;
}

const RunningTaskHandlerTable::Entry &RunningTaskHandlerTable::entryFor(EventType type) {
    if (isBackupEvent(type)) {
        return kBackup;
    }
    if (type == EVENT_TYPE_PRE_BACKUP) {
        return kPreBackup;
    }
    return kFileRestore;
}

std::unique_ptr<RunningTaskHandler> RunningTaskHandlerTable::create(EventType type) {
    const Entry &entry = entryFor(type);
    {
        std::lock_guard<std::mutex> lock(overrideMutex());
        auto it = overrides().find(entry.className);
        if (it != overrides().end()) {
            return it->second();
        }
    }
    return entry.create();
}

RunningTaskHandlerTable::ScopedOverride::ScopedOverride(
    std::string className, std::function<std::unique_ptr<RunningTaskHandler>()> factory)
    : m_className(std::move(className)) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    overrides()[m_className] = std::move(factory);
}

RunningTaskHandlerTable::ScopedOverride::~ScopedOverride() {
    std::lock_guard<std::mutex> lock(overrideMutex());
    overrides().erase(m_className);
}
