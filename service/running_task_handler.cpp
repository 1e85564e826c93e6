/*
 * Picks the handler object the worker runs for a backup/restore event. entryFor maps an event type
 * to one of the three rows in g_rows. create builds the handler from that row's factory, unless a
 * ScopedOverride has registered a factory under the row's class name. Every row starts out
 * building the base handler, and install replaces all three rows at once. The overrides live in a
 * name-keyed map guarded by a mutex, and both are built on first use.
 */
#include "service/running_task_handler.h"

#include "core/lib/log/logger.h"

#include <map>
#include <mutex>

namespace {

std::unique_ptr<RunningTaskHandler> makeBase() {
    return std::make_unique<RunningTaskHandler>();
}

// One row per handler class; tests replace a class through ScopedOverride.
// Set once, before the worker's thread starts.
RunningTaskHandlerTable::Rows g_rows{{"BackupHandler", &makeBase},
                                     {"PreBackupHandler", &makeBase},
                                     {"FileRestoreHandler", &makeBase}};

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

void RunningTaskHandlerTable::install(const Rows &rows) {
    g_rows = rows;
}

// Order matters here: backup types are tested first, then the pre-backup type, and every other
// type, including an unknown one, falls through to the restore row.
const RunningTaskHandlerTable::Entry &RunningTaskHandlerTable::entryFor(EventType type) {
    if (isBackupEvent(type)) {
        return g_rows.backup;
    }
    if (type == EVENT_TYPE_PRE_BACKUP) {
        return g_rows.preBackup;
    }
    return g_rows.fileRestore;
}

std::unique_ptr<RunningTaskHandler> RunningTaskHandlerTable::create(EventType type) {
    const Entry &entry = entryFor(type);
    {
        // The lock covers the lookup and the override's factory call; a row's own factory runs
        // after the lock is released.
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
    // Erasing by name means that when two overrides share a class, the second replaced the first's
    // factory, and whichever ends first removes the entry for both.
    overrides().erase(m_className);
}
