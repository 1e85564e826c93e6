#include "service/running_task_handler.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/file-restore/file_restore_handler.h"

#include <map>
#include <mutex>

namespace {

// Handler classes are registered here as they are built: put `&make<Class>`
// in place of the nullptr of the class's row.
const RunningTaskHandlerTable::Entry kBackup{"BackupHandler", nullptr};
const RunningTaskHandlerTable::Entry kPreBackup{"PreBackupHandler", nullptr};
const RunningTaskHandlerTable::Entry kFileRestore{
    "FileRestoreHandler",
    []() -> std::unique_ptr<RunningTaskHandler> { return std::make_unique<FileRestoreHandler>(); }};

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

// Stands for a handler class that is not built yet. Reporting the event done
// would lose a queued backup or restore; it is parked instead, so that it
// stays queued (and stored) until a trigger or the server wakes it. A
// pre-backup event holds nothing to lose, and every task update queues one:
// kept, they would pile up, so it is done.
class NotBuiltHandler : public RunningTaskHandler {
public:
    explicit NotBuiltHandler(const char *className) : m_className(className) {}
    EventAction handle(BackupRestoreEvent &event) override {
        if (event.event_type == EVENT_TYPE_PRE_BACKUP) {
            VANE_LOG(WARNING, "default_component", "%s is not available, event %llu done",
                     m_className, static_cast<unsigned long long>(event.id));
            return EVENT_ACTION_DONE;
        }
        VANE_LOG(WARNING, "default_component", "%s is not available, event %llu kept", m_className,
                 static_cast<unsigned long long>(event.id));
        return EVENT_ACTION_PARK;
    }

private:
    const char *m_className;
};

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
    if (entry.create == nullptr) {
        return std::make_unique<NotBuiltHandler>(entry.className);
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
