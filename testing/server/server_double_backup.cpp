// The server double's side of registering backups: base versions, running
// tasks of backups and their versions.
#include "testing/server/server_double.h"

#include <algorithm>

namespace vanetest {

namespace {

// Registration ids are counted from these by the number of backups already registered: the third
// "add_backup_task" gets running task 7003 and result 9003, so ids never repeat within one server.
constexpr uint64_t kFirstRunningTaskId = 7001;
constexpr uint64_t kFirstResultId = 9001;
constexpr int kDataFormat = 1;

} // namespace

// The version stored here is what "get_base_version" reports and also the floor from which
// "add_backup_task" counts the task's next version.
void ServerDouble::setBaseVersion(uint64_t taskId, int version) {
    changed([&] { m_baseVersions[taskId] = version; });
}

std::vector<PObject> ServerDouble::backupTasks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_backupTasks;
}

std::vector<PObject> ServerDouble::deviceSpecs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deviceSpecs;
}

std::vector<PObject> ServerDouble::scriptLogs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_scriptLogs;
}

ServerDouble::Reply ServerDouble::completionStatus(const std::string &status) {
    Reply reply;
    reply.answer["status"] = status;
    return reply;
}

// A device spec is kept as the whole request, while a script log keeps each element of its "logs"
// array separately; waiters are woken only when something was kept.
bool ServerDouble::recordBackupReport(const PObject &request) {
    const std::string action = request["action"].asString();
    const std::string sub = request["subaction"].asString();
    if (action == "backup" && sub == "update_device_spec") {
        m_deviceSpecs.push_back(request);
    } else if (action == "log_report" && sub == "script_log") {
        for (const PObject &log : request["logs"].asArray()) {
            m_scriptLogs.push_back(log);
        }
    } else {
        return false;
    }
    ++m_generation;
    m_changed.notify_all();
    return true;
}

// Unknown subactions fall through to an empty map but still bump the generation and wake waiters.
PObject ServerDouble::clientTrigger(const PObject &request) {
    const std::string sub = request["subaction"].asString();
    PObject answer = emptyMap();
    if (sub == "get_base_version") {
        const auto found = m_baseVersions.find(request["task_id"].asUInt64());
        answer["base_version_id"] = found == m_baseVersions.end() ? 0 : found->second;
    } else if (sub == "add_backup_task") {
        const uint64_t taskId = request["task_id"].asUInt64();
        // The new version is one past the larger of the base version and the highest version
        // already registered for the task: base 3 with earlier registrations 4 and 5 gives 6; a
        // task with neither gives 1.
        int version = 0;
        const auto base = m_baseVersions.find(taskId);
        if (base != m_baseVersions.end()) {
            version = base->second;
        }
        for (const PObject &task : m_backupTasks) {
            if (task["task_id"].asUInt64() == taskId) {
                version = std::max(version, task["version_id"].asInt32());
            }
        }
        PObject task;
        task["task_id"] = static_cast<unsigned long long>(taskId);
        task["running_task_id"] =
            static_cast<unsigned long long>(kFirstRunningTaskId + m_backupTasks.size());
        task["version_id"] = version + 1;
        task["result_id"] = static_cast<unsigned long long>(kFirstResultId + m_backupTasks.size());
        task["data_format"] = kDataFormat;
        // The base is taken from the request as the agent sent it, not from m_baseVersions.
        task["base_version_id"] = request["base_version_id"].asInt32();
        m_backupTasks.push_back(task);
        answer = task;
    } else if (sub == "update_backup_task") {
        const uint64_t id = request["running_task_id"].asUInt64();
        const auto found =
            std::find_if(m_backupTasks.begin(), m_backupTasks.end(), [id](const PObject &task) {
                return task["running_task_id"].asUInt64() == id;
            });
        if (found == m_backupTasks.end()) {
            // This early return leaves the generation unchanged, so no waiter is woken for an
            // unknown id.
            return errorAnswer(kNoSuchRunningTask, "running task not found");
        }
        (*found)["base_version_id"] = request["base_version_id"].asInt32();
        answer = *found;
    }
    ++m_generation;
    m_changed.notify_all();
    return answer;
}

// Ids are copied from the registration, and "backup_task" gets exactly these five keys.
PObject ServerDouble::runningBackupTask(const PObject &registered) {
    // The status of a running task the server is running.
    const int kRunning = 1;
    PObject running;
    running["id"] = registered["running_task_id"];
    running["type"] = 0;
    running["task_id"] = registered["task_id"];
    running["version_id"] = registered["version_id"];
    running["result_id"] = registered["result_id"];
    running["status"] = kRunning;
    PObject &backup = running["backup_task"];
    for (const char *key :
         {"running_task_id", "task_id", "version_id", "base_version_id", "data_format"}) {
        backup[key] = registered[key];
    }
    return running;
}

void ServerDouble::announceRunningTasks(const std::vector<PObject> &runningTasks,
                                        unsigned long long eventId) {
    // The list is replaced before the event is raised, so an agent reacting to the event already
    // finds the new running tasks.
    setRunningTasks(runningTasks);
    PObject changed;
    changed["action"] = "update_running_task";
    changed["id"] = eventId;
    raiseHasEvent({changed});
}

} // namespace vanetest
