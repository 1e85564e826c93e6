#include "service/running_task_handler.h"

#include "core/lib/log/logger.h"

#include <map>
#include <mutex>

namespace {

// Handler classes are registered here as they are built: put `&make<Class>`
// in place of the nullptr of the class's row.
const RunningTaskHandlerTable::Entry kBackup{"BackupHandler", nullptr};
const RunningTaskHandlerTable::Entry kPreBackup{"PreBackupHandler", nullptr};
const RunningTaskHandlerTable::Entry kFileRestore{"FileRestoreHandler", nullptr};

std::mutex g_overrideMutex;
std::map<std::string, std::function<std::unique_ptr<RunningTaskHandler>()>> g_overrides;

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
        std::lock_guard<std::mutex> lock(g_overrideMutex);
        auto it = g_overrides.find(entry.className);
        if (it != g_overrides.end()) {
            return it->second();
        }
    }
    return entry.create != nullptr ? entry.create() : std::make_unique<RunningTaskHandler>();
}

RunningTaskHandlerTable::ScopedOverride::ScopedOverride(
    std::string className, std::function<std::unique_ptr<RunningTaskHandler>()> factory)
    : m_className(std::move(className)) {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_overrides[m_className] = std::move(factory);
}

RunningTaskHandlerTable::ScopedOverride::~ScopedOverride() {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    g_overrides.erase(m_className);
}
