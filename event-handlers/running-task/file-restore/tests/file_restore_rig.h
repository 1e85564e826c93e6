/*
 * Gives the file-restore handler tests one shared fixture. SetUp opens the log and system
 * databases, points the channel and connection manager at a local server double with its own
 * certificates, resets the shared BackupDataManager flags, and makes a restore event current in
 * the queue. Through the handler's factory, the writing stage is swapped for RecordingStage. That
 * stage records each item it is handed in static lists and marks items done in the shared
 * FileRestoreContext. A test scripts the server with serve(), runs the handler with runHandler(),
 * then reads received(), activityLogs() and RecordingStage::seen(). TearDown clears the hooks, the
 * queue, the connection info and the token, then destroys the databases.
 */
#pragma once

// What the file-restore tests share: the server double with a running
// restore task, the agent's link to it, the databases, the current event of
// the queue, and a recording stage in place of the writing of files.

#include "event-handlers/running-task/event_resume_info.h"
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "event-handlers/running-task/file-restore/file_restore_download_worker.h"
#include "event-handlers/running-task/file-restore/file_restore_handler.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection_manager.h"
#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "pipeline/std/pipeline_manager.h"
#include "pipeline/std/pipeline_worker.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vanetest {

// One message as the last stage saw it.
struct SeenChunk {
    // Copied from the item's 'id'; it is the key that setRestoreIdDone marks.
    uint64_t id = 0;
    std::string path;
    int fileType = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t size = 0;
    std::string bytes;
    PObject item; // the item map without its buffer
};

// Stands in for the writing of files: keeps what arrives, and marks an item
// done with its last chunk (the error from `errorOf`, restored by default).
class RecordingStage : public PipelineWorker {
public:
    // Keeps only the pointer and never frees the context, so the context must outlive run().
    explicit RecordingStage(FileRestoreContext *context) : m_context(context) {}

    // Loops until the manager aborts or no more objects can arrive. A null pop is not an end; it
    // just sends the loop back to check those two conditions.
    void run() override {
        while (!m_manager->isAbort() && !noMoreIncomingObject()) {
            void *object = m_queue.pop(-1);
            if (object == nullptr) {
                continue;
            }
            const PObject &message = *static_cast<PObject *>(object);
            const PObject &file = message["file"];
            SeenChunk chunk;
            chunk.id = file["id"].asUInt64();
            chunk.path = file["path"].asString();
            chunk.fileType = static_cast<int>(file["file_type"].asInteger());
            chunk.offset = file["offset"].asUInt64();
            chunk.length = file["length"].asUInt64();
            chunk.size = file["size"].asUInt64();
            const PObject::buffer_type &buffer = file["buffer"].asBuffer();
            // A null data pointer is swapped for an empty literal so assign never receives null;
            // the length still comes from the buffer.
            chunk.bytes.assign(buffer.data != nullptr ? buffer.data : "", buffer.size);
            chunk.item = file;
            // The kept item is a copy whose buffer entry is emptied, so tests can compare metadata
            // without holding each chunk's bytes twice.
            chunk.item["buffer"] = PObject();
            {
                // seen() may read the list while run() appends, so both sides take s_mutex.
                std::lock_guard<std::mutex> lock(s_mutex);
                s_seen.push_back(chunk);
            }
            // An item that is not a regular file (file_type 0) is done at once. A file is done
            // when its chunk reaches its size: with size 10, offset 6 and length 4, 6 + 4 >= 10
            // marks it, while offset 0 and length 4 does not. A zero-size file is done by its one
            // empty chunk.
            if (chunk.fileType != 0 || chunk.offset + chunk.length >= chunk.size) {
                m_context->setRestoreIdDone(chunk.id,
                                            s_errorOf ? s_errorOf(chunk.id) : RESTORE_RECORD_OK);
            }
            // The hook runs after the done mark, so it sees the context with this id already
            // recorded.
            if (s_afterEach) {
                s_afterEach(*m_context, chunk);
            }
            handoverObject(object);
        }
        // Set whichever way the loop ends, abort or end of input; reset() clears it for the next
        // test.
        s_finished = true;
    }

    // The statics outlive each test, so SetUp calls this before installing the stage factory.
    static void reset() {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_seen.clear();
        s_errorOf = nullptr;
        s_afterEach = nullptr;
        s_finished = false;
    }
    // Returns a copy taken under the lock, so the caller can iterate it while the stage keeps
    // appending.
    static std::vector<SeenChunk> seen() {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_seen;
    }

    // Static because the handler builds the stage through the factory and the test never holds a
    // pointer to it; hooks and results reach the stage only through these.
    static inline std::mutex s_mutex;
    static inline std::vector<SeenChunk> s_seen;
    static inline std::function<RestoreRecordError(uint64_t)> s_errorOf;
    static inline std::function<void(FileRestoreContext &, const SeenChunk &)> s_afterEach;
    static inline std::atomic<bool> s_finished{false};

private:
    FileRestoreContext *m_context;
};

class FileRestoreRig : public ::testing::Test {
protected:
    // Shared by event() and serve(), so the server's script and the handled event name the same
    // running task.
    static constexpr uint64_t kTaskId = 77;

    void SetUp() override {
        ASSERT_EQ(0, LogDB::initialize(m_dir.file("log-db.sqlite")));
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file("system.db")));
        drainUploads();
        // The certificates are made for the host 'backup.test', the same server name put in the
        // connection info below.
        Channel::SetVerifyCAPath(m_certs.caFile);
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-secret-77");
        // These singleton flags carry over between tests, so each is reset before the handler
        // reads them.
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        state->setRunningTaskAbort(false);
        state->setFileRestoreResumeInfo(FileRestoreResumeInfo());
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        // The server double listens on loopback at a port of its own.
        info.server_port = m_server.port();
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());

        m_source = m_dir.file("source");
        m_target = m_dir.file("target") + "/";
        std::filesystem::create_directories(m_source);
        std::filesystem::create_directories(m_target);

        RecordingStage::reset();
        FileRestoreHandler::setWriteStageFactory(
            [](FileRestoreContext *context) { return new RecordingStage(context); });
        // Each event refresh is counted in m_refreshes, gets m_totalSize as its total and returns
        // m_refreshResult; a test sets these fields before runHandler() to change what the handler
        // sees.
        setEventResumeInfoLookup([this](BackupRestoreEvent &event) {
            ++m_refreshes;
            event.total_size = m_totalSize;
            return m_refreshResult;
        });
        FileRestoreDownloadWorker::setPathProbe(nullptr);
        makeCurrent(RUNNING_TASK_RUNNING);
    }

    // Hooks are cleared first so nothing installed here reaches a later fixture; the databases go
    // last, after the upload queues are drained.
    void TearDown() override {
        FileRestoreHandler::setWriteStageFactory(nullptr);
        setEventResumeInfoLookup(nullptr);
        FileRestoreDownloadWorker::setPathProbe(nullptr);
        BackupRestoreEventList::getInstance()->clearAllEvents();
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("");
        state->setFileRestoreResumeInfo(FileRestoreResumeInfo());
        state->setRunningTaskAbort(false);
        drainUploads();
        SystemDB::destroy();
        LogDB::destroy();
    }

    // Reads both upload queues into a throwaway list, so logs queued by earlier work do not reach
    // this test's counts.
    static void drainUploads() {
        std::list<LogData> sink;
        UploadLogManager::getInstance()->getUploadActivityLog(sink);
        UploadLogManager::getInstance()->getUploadResultDetailLog(sink, 100000);
    }

    // Built anew on each call, so changes to m_totalSize or m_encryptedDownload made before the
    // call show up in it.
    BackupRestoreEvent event() const {
        BackupRestoreEvent event;
        event.running_task_id = kTaskId;
        event.task_id = 3;
        event.task_name = "Documents";
        event.event_type = EVENT_TYPE_RESTORE;
        event.destination = m_target;
        event.encryption = m_encryptedDownload;
        event.total_size = m_totalSize;
        return event;
    }

    // The queue's current event, with the running task in that state.
    void makeCurrent(int32_t status) {
        BackupRestoreEventList *queue = BackupRestoreEventList::getInstance();
        queue->clearAllEvents();
        BackupRestoreEvent current = event();
        current.running_task_status = status;
        queue->addEvent(current);
        // Taking the event with getNextEvent makes it the current one; the assertion fails the
        // test if the queue yields nothing.
        BackupRestoreEvent taken;
        ASSERT_TRUE(queue->getNextEvent(taken));
    }

    void serve(RestoreSource::Script script = {}) {
        // These three fields are overwritten whatever the caller passed, so the script always
        // matches the fixture's task and folders.
        script.runningTaskId = kTaskId;
        script.sourceFolder = m_source;
        script.destination = m_target;
        m_server.restoreSource().setScript(script);
    }

    EventAction runHandler() {
        BackupRestoreEvent current = event();
        FileRestoreHandler handler;
        return handler.handle(current);
    }

    std::vector<PObject> received(const std::string &subaction) const {
        std::vector<PObject> found;
        // Journal order is kept, so requests come back in the order the double recorded them.
        for (const auto &entry : m_server.journal()) {
            if (entry.request["action"].asString() == "restore" &&
                entry.request["subaction"].asString() == subaction) {
                found.push_back(entry.request);
            }
        }
        return found;
    }

    // The activity-log entries stored on the Mac, oldest first.
    static std::vector<LogData> activityLogs() {
        std::list<LogData> logs;
        LogDB::dumpLogs(logs, 0, -1);
        std::vector<LogData> list(logs.begin(), logs.end());
        // Sorted by id because the dump's order is not relied on.
        std::sort(list.begin(), list.end(),
                  [](const LogData &a, const LogData &b) { return a.id < b.id; });
        return list;
    }

    static Json::Value parse(const std::string &text) {
        Json::Value value;
        // The reader's result is ignored; a caller gets whatever the reader left in the value.
        Json::Reader().parse(text, value);
        return value;
    }

    TempDir m_dir;
    // Members initialize in declaration order: the certificates need m_dir's path and the server
    // needs the certificates, so these three must stay in this order.
    TestCertificates m_certs = TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    std::string m_source;
    std::string m_target;
    // 1 GiB (1073741824 bytes), the total handed to each event and each refresh.
    uint64_t m_totalSize = 1ull << 30;
    bool m_encryptedDownload = false;
    int m_refreshResult = 0;
    // Counts lookup calls; atomic so the count can be read without taking a lock.
    std::atomic<int> m_refreshes{0};
};

} // namespace vanetest
