#pragma once

#include "service/backup_restore_event_list.h"

#include <functional>
#include <memory>
#include <string>

class BackupRestoreEvent;

// Base of the handlers of backup/restore events. The worker creates one per
// event, calls handle once on its own thread and deletes it.
class RunningTaskHandler {
public:
    RunningTaskHandler() = default;
    virtual ~RunningTaskHandler() = default;
    RunningTaskHandler(const RunningTaskHandler &) = delete;
    RunningTaskHandler &operator=(const RunningTaskHandler &) = delete;

    // What the worker does with the event afterwards. The base stands for a
    // handler not built yet: it logs and reports the event done.
    virtual EventAction handle(BackupRestoreEvent &event);
};

// Which handler class runs an event, by its type: backups (to the server,
// into the cache, uploads of the cache), the pre-backup step, and restores
// for every other type.
class RunningTaskHandlerTable {
public:
    using Factory = std::unique_ptr<RunningTaskHandler> (*)();

    struct Entry {
        const char *className;
        Factory create;
    };

    // The handler classes, one per kind of event. Until the program installs
    // its own, each row runs the base handler under the class's name.
    struct Rows {
        Entry backup;
        Entry preBackup;
        Entry fileRestore;
    };
    // The program names its handler classes once, before the worker runs.
    static void install(const Rows &rows);

    static const Entry &entryFor(EventType type);
    static std::unique_ptr<RunningTaskHandler> create(EventType type);

    // For tests: handlers of the class come from `factory` while this lives.
    class ScopedOverride {
    public:
        ScopedOverride(std::string className,
                       std::function<std::unique_ptr<RunningTaskHandler>()> factory);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride &) = delete;
        ScopedOverride &operator=(const ScopedOverride &) = delete;

    private:
        std::string m_className;
    };
};
