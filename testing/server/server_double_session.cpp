// The session side of the server double: accounts and tokens, the routine
// actions of a linked agent, and the controls a test turns while it runs.
#include "testing/server/server_double.h"

#include "testing/server/image_store.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

namespace vanetest {

namespace {

// Actions an agent may send before it holds a token.
bool needsNoToken(const std::string &action) {
    // The four actions that pass the token check before any session token is held; "auth" is still
    // refused further down unless it carries a password or an already known token.
    return action == "encrypt_channel" || action == "query_server_info" || action == "auth" ||
           action == "auth_admin";
}

// The same fixed package version is returned in the "auth" answer and in the "start_download"
// answer, so both report one server version.
PObject packageVersion() {
    PObject version;
    version["major"] = 3;
    version["minor"] = 1;
    version["mini"] = 0;
    version["build"] = "3100";
    return version;
}

// asArray is called only for its effect on the fresh object, so callers get an array-typed value
// even when it holds no elements.
PObject emptyArray() {
    PObject array;
    array.asArray();
    return array;
}

// Walks maps and arrays depth first; a member whose key IsSecretKey flags is replaced whole by
// "<redacted>", so a secret map or array is not descended into.
void redact(PObject &value) {
    if (value.isMap()) {
        for (auto &member : value.asMap()) {
            if (PObject::IsSecretKey(member.first)) {
                member.second = "<redacted>";
            } else {
                redact(member.second);
            }
        }
    } else if (value.isArray()) {
        for (PObject &element : value.asArray()) {
            redact(element);
        }
    }
}

} // namespace

// Keyed by user name, so adding an account with a name already present replaces the earlier one.
void ServerDouble::addAccount(const Account &account) {
    changed([&] { m_accounts[account.username] = account; });
}

// Returned by value under the lock, so a test can read the issued tokens while session threads
// keep adding or erasing them.
std::vector<std::string> ServerDouble::tokens() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tokens;
}

void ServerDouble::setLongPollHold(std::chrono::milliseconds hold) {
    changed([&] { m_longPollHold = hold; });
}

// Events are appended, not replaced: they pile up until a "pull_event" drains them, while
// m_hasEvent stays set until the next long poll answers.
void ServerDouble::raiseHasEvent(const std::vector<PObject> &events) {
    changed([&] {
        m_hasEvent = true;
        m_pendingEvents.insert(m_pendingEvents.end(), events.begin(), events.end());
    });
}

void ServerDouble::setTasks(const std::vector<PObject> &tasks) {
    changed([&] { m_tasks = tasks; });
}

void ServerDouble::setRunningTasks(const std::vector<PObject> &runningTasks) {
    changed([&] { m_runningTasks = runningTasks; });
}

// Only a backup result with a final status rewrites m_lastBackupResult. For example, "failed"
// keeps the previous last_success_time, while "complete" with time_start 1000 sets it to 1000;
// "incomplete" or an empty status leaves it untouched.
void ServerDouble::setRunningTaskResult(const PObject &result) {
    changed([&] {
        m_runningTaskResult = result;
        const std::string status = result["status"].asString();
        if (result["job_action"].asString() != "backup" || status.empty() ||
            status == "incomplete") {
            return;
        }
        const bool success = status == "complete" || status == "partial_success";
        const unsigned long long lastSuccess =
            success ? result["time_start"].asUInt64()
                    : m_lastBackupResult["last_success_time"].asUInt64();
        // Rebuilt from an empty object, so only the two fields set below survive between results.
        m_lastBackupResult = PObject();
        m_lastBackupResult["last_success_time"] = lastSuccess;
        m_lastBackupResult["last_backup_status"] = status;
    });
}

// Steps run in this order so that when the event wakes a long poll, the final result is already
// stored and the running list is already empty for the agent's follow-up queries.
void ServerDouble::finishBackup(const PObject &registered, const std::string &status,
                                unsigned long long eventId) {
    PObject result;
    result["job_action"] = "backup";
    result["status"] = status;
    result["task_id"] = registered["task_id"];
    result["result_id"] = registered["result_id"];
    // Seconds since the Unix epoch; on a successful status this becomes the last_success_time
    // reported by "get_running_task_result".
    result["time_start"] =
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    setRunningTaskResult(result);
    setRunningTasks({});
    PObject event;
    event["action"] = "get_running_task_result";
    event["id"] = eventId;
    raiseHasEvent({event});
}

// Mirrors finishBackup, but job_action "restore" makes setRunningTaskResult leave the last backup
// result alone, and the event also carries the task and version ids.
void ServerDouble::finishRestore(uint64_t taskId, uint64_t versionId, const std::string &status,
                                 unsigned long long eventId) {
    PObject result;
    result["job_action"] = "restore";
    result["status"] = status;
    result["task_id"] = static_cast<unsigned long long>(taskId);
    result["time_start"] =
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
    setRunningTaskResult(result);
    setRunningTasks({});
    PObject event;
    event["action"] = "get_running_task_result";
    event["id"] = eventId;
    event["task_id"] = static_cast<unsigned long long>(taskId);
    event["version_id"] = static_cast<unsigned long long>(versionId);
    raiseHasEvent({event});
}

std::vector<uint64_t> ServerDouble::doneEvents() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doneEvents;
}

std::vector<PObject> ServerDouble::reportedLogs() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reportedLogs;
}

// Each non-negative socket is shut down in both directions, not closed, so reads blocked on it
// return. A long poll waiting on m_changed ends once woken, because its predicate checks m_down.
void ServerDouble::goDown() {
    changed([&] {
        m_down = true;
        for (int sock : m_sockets) {
            if (sock >= 0) {
                ::shutdown(sock, SHUT_RDWR);
            }
        }
    });
}

// Only the flag is cleared; sockets already shut down stay unusable, so the agent has to open new
// connections.
void ServerDouble::comeBack() {
    changed([&] { m_down = false; });
}

// The new context is built and checked before the lock is taken. On any failure it is freed,
// SSL_CTX_free accepting null, and the current context stays in use.
void ServerDouble::switchCertificate(const std::string &certFile, const std::string &keyFile) {
    SSL_CTX *tls = SSL_CTX_new(TLS_server_method());
    if (tls == nullptr || SSL_CTX_use_certificate_chain_file(tls, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(tls);
        throw std::runtime_error("server double: cannot load " + certFile);
    }
    changed([&] {
        if (m_tls != nullptr) {
            // The replaced context is kept in m_retiredTls rather than freed here.
            m_retiredTls.push_back(m_tls);
        }
        m_tls = tls;
    });
}

void ServerDouble::setJournalFile(const std::string &path) {
    changed([&] { m_journalFile = path; });
}

// Renders a redacted copy as JSON-like text and leaves the request itself untouched. Strings are
// not escaped, buffers show only their length, and any other type is printed through asInteger.
std::string ServerDouble::redactedText(const PObject &request) {
    PObject copy = request;
    redact(copy);
    // The double's journal is test output: the agent's masking must not hide
    // what the double itself wrote, so secrets are replaced before printing.
    std::string text;
    // A std::function is needed because the lambda calls itself for nested maps and arrays.
    std::function<void(const PObject &)> write = [&](const PObject &value) {
        if (value.isMap()) {
            text += '{';
            bool first = true;
            for (const auto &member : value.asMap()) {
                text += first ? "\"" : ", \"";
                first = false;
                text += member.first + "\": ";
                write(member.second);
            }
            text += '}';
        } else if (value.isArray()) {
            text += '[';
            bool first = true;
            for (const PObject &element : value.asArray()) {
                text += first ? "" : ", ";
                first = false;
                write(element);
            }
            text += ']';
        } else if (value.isString()) {
            text += '"' + value.asString() + '"';
        } else if (value.isNull()) {
            text += "null";
        } else if (value.isBuffer()) {
            text += "{\"data_length\": " + std::to_string(value.asBuffer().size) + "}";
        } else {
            text += std::to_string(value.asInteger());
        }
    };
    write(copy);
    return text;
}

// Under m_mutex.
PObject ServerDouble::sessionAnswer(const PObject &request) {
    // Without an active session, only "client_trigger" and backup reports are served; "long_poll"
    // gets a null object and anything else an empty map, with no version or token check.
    const std::string action = request["action"].asString();
    if (!sessionActive()) {
        if (action == "client_trigger") {
            return clientTrigger(request);
        }
        if (recordBackupReport(request)) {
            return emptyMap();
        }
        return action == "long_poll" ? PObject() : emptyMap();
    }
    // The envelope check comes first, so a request without agent.version.build is refused even
    // when its token is valid.
    if (!request["agent"]["version"].hasMember("build")) {
        return errorAnswer(kNoEnvelope, "agent version missing");
    }
    const std::string token = request["token"].asString();
    // An empty token never counts as known.
    const bool tokenKnown =
        !token.empty() && std::find(m_tokens.begin(), m_tokens.end(), token) != m_tokens.end();
    if (!needsNoToken(action) && !tokenKnown) {
        return errorAnswer(kTokenUnknown, "token not found");
    }

    // Checks run in order: user name and password, then whether a one-time password was given,
    // then whether it matches. An account with an empty otp skips both one-time password checks,
    // and refusal is filled only when null is returned.
    auto checkAccount = [&](PObject &refusal) -> const Account * {
        auto found = m_accounts.find(request["username"].asString());
        if (found == m_accounts.end() || found->second.password != request["password"].asString()) {
            refusal = errorAnswer(kBadAccount, "wrong user name or password");
            return nullptr;
        }
        const std::string otp = request["otp"].asString();
        if (!found->second.otp.empty() && otp.empty()) {
            refusal = errorAnswer(kOtpRequired, "one-time password required");
            return nullptr;
        }
        if (!found->second.otp.empty() && otp != found->second.otp) {
            refusal = errorAnswer(kOtpWrong, "wrong one-time password");
            return nullptr;
        }
        return &found->second;
    };

    PObject answer = emptyMap();
    // With a password, the account is checked and a new token is issued even if a known token was
    // also sent. The counter is incremented before use, so the first token is m_qvId + "-token-1".
    // Without a password, only a known token is echoed back.
    if (action == "auth") {
        bool confirm = false;
        std::string issued;
        if (request.hasMember("password")) {
            PObject refusal;
            const Account *account = checkAccount(refusal);
            if (account == nullptr) {
                return refusal;
            }
            confirm = account->confirm;
            issued = m_qvId + "-token-" + std::to_string(++m_tokenCounter);
            m_tokens.push_back(issued);
        } else if (tokenKnown) {
            issued = token;
        } else {
            return errorAnswer(kTokenUnknown, "token not found");
        }
        answer["token"] = issued;
        answer["qv_id"] = m_qvId;
        answer["server"]["package_version"] = packageVersion();
        answer["auth_type"] = confirm ? 1 : 5;
        // A confirming account gets auth_type 1 plus a temporary device and task template; any
        // other account gets auth_type 5 and neither.
        if (confirm) {
            PObject &device = answer["temp_device"];
            device["device_id"] = 1;
            device["name"] = request["host_name"].asString();
            device["os"] = request["os_name"].asString();
            device["user_name"] = request["username"].asString();
            device["backup_type"] = 2;
            PObject &task = answer["task_template"];
            task["task_name"] = "Mac backup";
            task["template_name"] = "Mac backup";
            task["backup_type"] = 1;
            task["schedule"]["weekly"]["hour"] = 1;
        }
    } else if (action == "auth_admin") {
        PObject refusal;
        if (checkAccount(refusal) == nullptr) {
            return refusal;
        }
    } else if (action == "unlink_connection") {
        // Erases every copy of the token, so later requests carrying it get kTokenUnknown.
        m_tokens.erase(std::remove(m_tokens.begin(), m_tokens.end(), token), m_tokens.end());
    } else if (action == "get_portal_link") {
        answer["url"] = "https://127.0.0.1:" + std::to_string(m_port) + "/portal";
    } else if (action == "long_poll") {
        // This return skips the generation bump and notify at the end; the caller is expected to
        // run longPoll for the actual wait.
        return PObject(); // held outside the lock
    } else if (action == "pull_event") {
        // Hands over all pending events in the order they were raised and empties the queue, so
        // each event is pulled once.
        PObject list = emptyArray();
        for (const PObject &event : m_pendingEvents) {
            list.asArray().push_back(event);
        }
        m_pendingEvents.clear();
        answer["event_list"] = list;
    } else if (action == "done_event") {
        for (const PObject &id : request["done_events"].asArray()) {
            m_doneEvents.push_back(id.asUInt64());
        }
    } else if (recordBackupReport(request)) {
    } else if (action == "log_report") {
        // Log entries are kept as sent, in arrival order, for reportedLogs.
        for (const PObject &log : request["logs"].asArray()) {
            m_reportedLogs.push_back(log);
        }

    } else if (action == "get_log") {
        answer["logs"] = emptyArray();
    } else if (action == "get_timezone") {
        answer["timezone"] = "0";
        answer["epoch"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    } else if (action == "get_task") {
        answer["task_list"] = emptyArray();
        // The array's contents are replaced wholesale by the tasks a test set.
        answer["task_list"].asArray() = m_tasks;
    } else if (action == "get_running_task") {
        answer["running_task_list"] = emptyArray();
        answer["running_task_list"].asArray() = m_runningTasks;
        // A server tells what it holds of the images of the backup it
        // streams; a test's own resume information stands.
        const uint64_t uploading = m_store->uploadingTask();
        // Resume info is added only when the store is uploading (a non-zero id), the entry has
        // type 0, its id matches that upload, and the test gave no resume_info of its own.
        for (PObject &running : answer["running_task_list"].asArray()) {
            if (uploading != 0 && running["type"].asInt64() == 0 &&
                running["id"].asUInt64() == uploading &&
                !running["backup_task"].hasMember("resume_info")) {
                running["backup_task"]["resume_info"] = m_store->resumeInfo();
            }
        }
    } else if (action == "get_running_task_result") {
        // backup_result appears only after a finished backup has been recorded; until then only
        // running_task_result is sent.
        if (!m_lastBackupResult.isNull()) {
            answer["backup_result"] = m_lastBackupResult;
        }
        answer["running_task_result"] = m_runningTaskResult;
    } else if (action == "get_backup_bandwidth") {
        answer["backup_bandwidth"] = 0;
    } else if (action == "client_trigger") {
        answer = clientTrigger(request);
    } else if (action == "download_installer" &&
               request["subaction"].asString() == "start_download") {
        // No installer is offered: the agent is told to wait.
        answer["delay"] = 1;
        answer["server"]["package_version"] = packageVersion();
    }
    // "heart_beat", "confirm_auth", "act_client_result", "update_cached_setting",
    // other "client_trigger" steps, "upload_debug" and the other download steps: an empty map.
    m_changed.notify_all();
    ++m_generation;
    return answer;
}

// The hold is the smaller of the configured hold and the request's timeout in seconds. For
// example, a 30000 ms hold with timeout 5 waits at most 5000 ms, and timeout 0 does not wait.
PObject ServerDouble::longPoll(const PObject &request) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::chrono::milliseconds hold = m_longPollHold;
    if (request.hasMember("timeout")) {
        hold = std::min(hold, std::chrono::milliseconds(request["timeout"].asUInt64() * 1000));
    }
    // The predicate is checked before waiting, so an event raised before the poll arrives answers
    // it at once.
    m_changed.wait_for(lock, hold, [this] { return m_stop || m_down || m_hasEvent; });
    PObject answer = emptyMap();
    answer["has_event"] = m_hasEvent ? 1 : 0;
    // Cleared after reporting, so one raise answers exactly one long poll with has_event 1.
    m_hasEvent = false;
    ++m_generation;
    m_changed.notify_all();
    return answer;
}

} // namespace vanetest
