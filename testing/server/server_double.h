#pragma once

#include "lib/protocol/pobject.h"
#include "testing/server/restore_source.h"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vanetest {

class ImageStore;

// The backup server's side of the link, on 127.0.0.1 (port 0), for tests and
// the demonstration. It reads one map per request, answers it, and keeps a
// journal of everything it received. On "encrypt_channel" it answers in plain
// text and then turns the same socket into a TLS server (offering every version
// OpenSSL has, 1.3 included). Socket reuse follows
// "alive": an answer that grants it keeps the socket open for the next
// request, any other answer is followed by a close.
class ServerDouble {
public:
    static PObject emptyMap() {
        PObject map;
        map = PObject::map_type();
        return map;
    }

    // How the server answers one action.
    struct Reply {
        PObject answer = emptyMap();
        // Interim {"type": "keep_alive"} maps sent before the answer.
        unsigned keepAlives = 0;
        // Seconds granted in "alive"; -1 takes the server's default.
        long long alive = -1;
        // Close the socket instead of answering.
        bool hangUp = false;
        // Non-zero: send only this many bytes of the answer, then close.
        size_t cutAfter = 0;
        // Non-empty: send these bytes in place of an answer, then close.
        std::string rawBytes{};
        // Wait this long before answering (or hanging up).
        std::chrono::milliseconds delay{0};
    };

    // One request as it arrived.
    struct Received {
        size_t connection = 0; // index in connections()
        bool tls = false;      // arrived over TLS
        PObject request;
        std::chrono::steady_clock::time_point at{}; // when it was read
    };

    struct Connection {
        bool tls = false;
        std::string tlsVersion;  // as OpenSSL names it: "TLSv1.2"
        bool closed = false;     // the server's side has finished with it
        bool peerClosed = false; // the client hung up (end of stream between requests)
        size_t requests = 0;
        // A "backup"/"upload_block" was accepted on it: from then on it
        // carries the image stream and the job's one-way messages.
        bool uploadLink = false;
    };

    // certFile/keyFile: PEM files of the TLS server side (TestCertificates);
    // empty refuses "encrypt_channel" with an error map.
    ServerDouble(const std::string &certFile = "", const std::string &keyFile = "");
    ~ServerDouble();
    ServerDouble(const ServerDouble &) = delete;
    ServerDouble &operator=(const ServerDouble &) = delete;

    uint16_t port() const { return m_port; }

    // The answer for an action; "query_server_info" has a default one, any
    // other action without a reply gets an empty map. An action named
    // "client_trigger/get_base_version" answers only requests of that
    // "subaction", before any answer of the action as a whole.
    void setReply(const std::string &action, const Reply &reply);
    // The action is answered as by default again.
    void clearReply(const std::string &action);
    // Answers the next requests of the action in this order; once they are
    // used up, the action's setReply answer (or the default) applies again.
    void setReplySequence(const std::string &action, const std::vector<Reply> &replies);
    // Seconds of "alive" in answers whose reply does not say; 0 (the default)
    // sends no "alive" and closes after each answer.
    void setDefaultAlive(unsigned seconds);
    // Answers "encrypt_channel" with this error and stays in plain text.
    void refuseEncryption(int code, const std::string &reason);
    // The server identifier that "query_server_info" reports.
    void setServerId(const std::string &qvId);

    static PObject errorAnswer(int code, const std::string &reason);

    // ---- the server's session (active once an account exists) ----
    // While any account exists, every request but "encrypt_channel" must carry
    // the agent's version block, and every request but "query_server_info",
    // "auth" and "auth_admin" a token that an "auth" of this server issued
    // (else kNoEnvelope / kTokenUnknown).
    struct Account {
        std::string username;
        std::string password;
        // Non-empty: the first "auth" without it is answered kOtpRequired.
        std::string otp;
        // The "auth" answer asks for "confirm_auth" with a task template and
        // a device record instead of linking at once.
        bool confirm = false;
    };
    static constexpr int kOtpRequired = 4101;
    static constexpr int kOtpWrong = 4102;
    static constexpr int kBadAccount = 4096;
    static constexpr int kTokenUnknown = 4106;
    static constexpr int kNoEnvelope = 4000;
    void addAccount(const Account &account);
    // Tokens issued and not yet unlinked.
    std::vector<std::string> tokens() const;
    // How long a "long_poll" is held when no event waits (at most the
    // request's "timeout" seconds); default 1 s.
    void setLongPollHold(std::chrono::milliseconds hold);
    // Answers the next "long_poll" (and wakes a held one) with has_event 1,
    // and hands these events to the next "pull_event".
    void raiseHasEvent(const std::vector<PObject> &events = {});
    // ---- tasks and running tasks of this agent ----
    // The task maps "get_task" answers in "task_list" (default: none).
    void setTasks(const std::vector<PObject> &tasks);
    // The elements "get_running_task" answers in "running_task_list". The
    // backup whose images the store receives is answered with the store's
    // resume information (ImageStore::resumeInfo) unless its "backup_task"
    // carries "resume_info" of its own.
    void setRunningTasks(const std::vector<PObject> &runningTasks);
    // The "running_task_result" map of "get_running_task_result" (default:
    // empty). A backup's result that is no longer "incomplete" becomes the
    // "backup_result" it answers too, which it leaves out before any.
    void setRunningTaskResult(const PObject &result);
    // A backup the agent registered (one of backupTasks()) has ended with
    // `status`: the running task is gone, its result is the one answered,
    // and the agent is told with the "get_running_task_result" event
    // numbered `eventId`.
    void finishBackup(const PObject &registered, const std::string &status,
                      unsigned long long eventId);
    // A restore running as task `taskId`, version `versionId` has ended with
    // `status`: the running task is gone, its result ("job_action"
    // "restore") is the one answered, and the agent is told with the
    // "get_running_task_result" event numbered `eventId` naming the task and
    // version.
    void finishRestore(uint64_t taskId, uint64_t versionId, const std::string &status,
                       unsigned long long eventId);

    // Ids the agent reported in "done_event", in arrival order.
    std::vector<uint64_t> doneEvents() const;
    // Entries the agent sent with "log_report".
    std::vector<PObject> reportedLogs() const;

    // ---- backup registration ("client_trigger") ----
    // The version "get_base_version" reports for a task; 0 (a full backup)
    // for a task never set.
    void setBaseVersion(uint64_t taskId, int version);
    // Each "add_backup_task" gets a new running task and the task's next
    // version; each is kept as {"task_id", "running_task_id", "version_id",
    // "result_id", "data_format", "base_version_id"}, in arrival order. An
    // "update_backup_task" answers with the running task's record, or with
    // kNoSuchRunningTask for an id it never gave.
    std::vector<PObject> backupTasks() const;
    static constexpr int kNoSuchRunningTask = 8193;
    // The running-task record the server lists once it runs a backup the
    // agent registered (one of backupTasks()); the caller adds what else its
    // "backup_task" should carry (a task name, resume information).
    static PObject runningBackupTask(const PObject &registered);
    // Lists `runningTasks` and tells the agent they changed, with the
    // "update_running_task" event numbered `eventId`.
    void announceRunningTasks(const std::vector<PObject> &runningTasks, unsigned long long eventId);

    // ---- what a backup reports before its images ----
    // "backup" requests of subaction "update_device_spec" that were not
    // answered by a scripted reply, in arrival order.
    std::vector<PObject> deviceSpecs() const;
    // The entries of "log_report" requests of subaction "script_log" (these
    // are not among reportedLogs()), in arrival order.
    std::vector<PObject> scriptLogs() const;
    // The server's verdict on a backup's "check_complete" (they arrive in
    // the journal): setReply("backup/check_complete", completionStatus(s)),
    // or an errorAnswer(kCompletionBusy, ...) while it cannot tell yet.
    static Reply completionStatus(const std::string &status);
    static constexpr int kCompletionBusy = 28676;

    // Down: every open socket is closed and every new one closed at once, so
    // requests fail in transport; back: serving again on the same port.
    void goDown();
    void comeBack();
    // TLS upgrades from now on present this certificate.
    void switchCertificate(const std::string &certFile, const std::string &keyFile);
    // Appends each request to this file (0600) as one text line, with every
    // secret written "<redacted>".
    void setJournalFile(const std::string &path);
    // The text form of the journal file.
    static std::string redactedText(const PObject &request);

    // Requests of this action wait in the server until released (empty: none).
    void holdRequests(const std::string &action);
    // Lets `count` held requests (present or future) go on.
    void release(size_t count);
    size_t heldCount() const;

    // ---- the upload link ----
    // An accepted "backup"/"upload_block" (answered {"success": true} with
    // these lists unless a reply is scripted; "done_images" also names every
    // image the store committed for that running task since its upload
    // began) keeps its connection open as the backup's upload link. On it,
    // the one-way messages ({"alive"}, {"template_upload_done"},
    // {"progress"}) are journaled and never answered ({"alive"} also reaches
    // the store); {"close": true} is journaled, answered with an empty map,
    // and ends the link.
    void setUploadBlockImages(const std::vector<std::string> &doneImages,
                              const std::vector<std::string> &fullBackupImages);
    // Journal entries that arrived on upload links, in arrival order.
    std::vector<Received> uploadLinkJournal() const;
    // "get_device_used_bitmap" answers with the used extents of the
    // committed image of the request's "image_name" (ImageStore::extents),
    // unless a reply with a non-empty answer is scripted; a scripted reply
    // with an empty answer keeps its delay and the extents.

    // The dedup image stream: its messages go to the store, not the journal.
    ImageStore &imageStore() { return *m_store; }
    // The running restore task; while it has a script, "restore" requests go
    // to it (and to the journal).
    RestoreSource &restoreSource() { return *m_restore; }
    const RestoreSource &restoreSource() const { return *m_restore; }

    std::vector<Received> journal() const;
    std::vector<Connection> connections() const;

    // Waits until the predicate holds; false after the time-out.
    bool waitUntil(const std::function<bool()> &predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    class Link;

    void acceptLoop();
    void serve(int sock, size_t index);
    bool answer(Link &link, size_t index, const PObject &request);
    bool upgrade(Link &link, size_t index);
    void waitIfHeld(const std::string &action);
    void changed(const std::function<void()> &change);
    // The session's own answer to an action no reply was scripted for.
    PObject sessionAnswer(const PObject &request);
    bool sessionActive() const { return !m_accounts.empty(); }
    PObject longPoll(const PObject &request);
    // Under m_mutex.
    PObject clientTrigger(const PObject &request);
    // Keeps a device description or script outputs; false for other requests.
    bool recordBackupReport(const PObject &request);
    // Under m_mutex: the default answers of the upload link's requests.
    PObject uploadBlockAnswer(uint64_t runningTaskId) const;
    PObject usedBitmapAnswer(const PObject &request) const;
    // A message of the job on an upload link that is not answered.
    static bool isOneWayUploadMessage(const PObject &message);

    SSL_CTX *m_tls = nullptr;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    uint64_t m_generation = 0;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, std::deque<Reply>> m_sequences;
    unsigned m_defaultAlive = 0;
    PObject m_encryptionError;
    std::string m_qvId = "server-double";
    std::string m_holdAction;
    size_t m_held = 0;
    size_t m_releases = 0;
    std::vector<Received> m_journal;
    std::vector<Connection> m_connections;
    std::vector<int> m_sockets;
    std::vector<std::thread> m_workers;

    std::vector<SSL_CTX *> m_retiredTls;
    std::map<std::string, Account> m_accounts;
    std::vector<std::string> m_tokens;
    uint64_t m_tokenCounter = 0;
    std::chrono::milliseconds m_longPollHold{1000};
    bool m_hasEvent = false;
    std::vector<PObject> m_pendingEvents;
    std::vector<uint64_t> m_doneEvents;
    std::vector<PObject> m_reportedLogs;
    std::vector<PObject> m_tasks;
    std::vector<PObject> m_runningTasks;
    PObject m_runningTaskResult = emptyMap();
    PObject m_lastBackupResult; // null before the first backup ended
    bool m_down = false;
    std::string m_journalFile;
    std::unique_ptr<ImageStore> m_store;
    std::map<uint64_t, int> m_baseVersions;
    std::vector<PObject> m_backupTasks;
    std::vector<PObject> m_deviceSpecs;
    std::vector<PObject> m_scriptLogs;
    std::vector<std::string> m_uploadDoneImages;
    std::vector<std::string> m_uploadFullImages;
    std::unique_ptr<RestoreSource> m_restore;
};

} // namespace vanetest
