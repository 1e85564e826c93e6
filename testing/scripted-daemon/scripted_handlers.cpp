// Registers, before main runs, handlers that answer backup/restore events from
// a script in the sandbox and note every event they saw:
//   <root>/scripted-outcomes: lines "<running task id> <action number>"; an
//     event whose running task has no line is done (0).
//   <root>/scripted-handler.log: one line per event handled,
//     "<class> <running task id> <status> <action>".
// An event whose running task the server cancelled is always done. A done
// event is kept for the server's result query, as the real handlers do.
#include "macsim/host_root.h"
#include "service/backup_restore_event_list.h"
#include "service/running_task_handler.h"
#include "system-db/system-db-data.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

class ScriptedHandler : public RunningTaskHandler {
public:
    explicit ScriptedHandler(std::string name) : m_name(std::move(name)) {}

    EventAction handle(BackupRestoreEvent &event) override {
        EventAction action = EVENT_ACTION_DONE;
        if (event.running_task_status != RUNNING_TASK_CANCELING) {
            std::ifstream script(macsim::hostPath("/scripted-outcomes"));
            unsigned long long id = 0;
            int scripted = 0;
            while (script >> id >> scripted) {
                if (id == event.running_task_id) {
                    action = static_cast<EventAction>(scripted);
                    break;
                }
            }
        }
        std::ofstream log(macsim::hostPath("/scripted-handler.log"), std::ios::app);
        log << m_name << ' ' << event.running_task_id << ' ' << event.running_task_status << ' '
            << static_cast<int>(action) << '\n';
        if (action == EVENT_ACTION_DONE) {
            BackupRestoreEventHistoryList::getInstance()->addRunningEvent(event);
        }
        return action;
    }

private:
    std::string m_name;
};

template <const char *Name> std::unique_ptr<RunningTaskHandler> make() {
    return std::make_unique<ScriptedHandler>(Name);
}

const char kBackup[] = "BackupHandler";
const char kPreBackup[] = "PreBackupHandler";
const char kFileRestore[] = "FileRestoreHandler";

const RunningTaskHandlerTable::ScopedOverride g_backup(kBackup, &make<kBackup>);
const RunningTaskHandlerTable::ScopedOverride g_preBackup(kPreBackup, &make<kPreBackup>);
const RunningTaskHandlerTable::ScopedOverride g_fileRestore(kFileRestore, &make<kFileRestore>);

} // namespace
