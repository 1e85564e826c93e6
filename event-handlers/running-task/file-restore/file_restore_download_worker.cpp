/*
 * Runs the first pipeline stage of a file restore. On a channel popped from the shared connection
 * pool it sends one get_file request, carrying the stored resume point when a half-written
 * temporary file can be continued. It then reads messages until the server sends a false has_more,
 * the pipeline aborts, or the link fails. Pre-check messages are answered on the same channel with
 * the listed paths that already exist under the destination, and keep-alives are sent while that
 * lookup runs; every other message is handed to the next stage as a heap object the pipeline then
 * owns. Link failures set the context's disconnected status for the handler to act on.
 */
#include "event-handlers/running-task/file-restore/file_restore_download_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "lib/connection/connect_method.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "lib/protocol/pstream.h"
#include "macsim/clock.h"
#include "macsim/host_root.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_data_manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "file-restore-download-worker"

namespace {

const char kComponent[] = "running_task_file_restore";
// Seconds for every send and receive on the restore link.
const std::chrono::seconds kTimeout(10);

// The link's time-out in whole seconds; black-box runs shorten it with the
// clock seam's time scale like every other wait.
int linkTimeout() {
    // Rounds the scaled wait to the nearest whole second and never goes below 1: unscaled 10 s
    // gives (10000 + 500) / 1000 = 10, a scaled 1400 ms gives 1, and a scaled 300 ms would give 0
    // and is raised to 1.
    const auto scaled =
        std::chrono::duration_cast<std::chrono::milliseconds>(macsim::scaled(kTimeout));
    return std::max(1, static_cast<int>((scaled.count() + 500) / 1000));
}
// How long a pre-check may run before the server hears a keep-alive.
const std::chrono::seconds kPrecheckStep(5);

// The hook set by setPathProbe; while it is empty, probe() falls back to lstat.
std::mutex g_probeMutex;
FileRestoreDownloadWorker::PathProbe g_probe;

bool probe(const std::string &path) {
    FileRestoreDownloadWorker::PathProbe current;
    {
        std::lock_guard<std::mutex> lock(g_probeMutex);
        // The hook is copied under the lock and called after the lock is released, so a slow hook
        // never holds up setPathProbe or another probe.
        current = g_probe;
    }
    if (current) {
        return current(path);
    }
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The components of an absolute path, without empty and "." ones; false for
// a relative path or one with a ".." component.
bool components(const std::string &path, std::vector<std::string> &out) {
    out.clear();
    if (path.empty() || path[0] != '/') {
        return false;
    }
    // Walks the text between slashes: '/a//./b/' yields {a, b}, and '/' yields an empty list with
    // true, which stands for the root.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (part == "..") {
            return false;
        }
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        start = end + 1;
    }
    return true;
}

std::string join(const std::vector<std::string> &parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) {
        path += "/" + parts[i];
    }
    return path.empty() ? "/" : path;
}

// Whether `full` names something that exists below the folder `base`,
// reached without following a link: every folder between the two must be
// a real folder.
bool existsBelow(const std::vector<std::string> &base, const std::vector<std::string> &full) {
    // For base {r} and full {r, a, b, c} this checks '/r/a' and '/r/a/b' with lstat, so a link in
    // place of either folder fails the check, and then probes '/r/a/b/c'. The base itself is not
    // checked, and a direct child of the base goes straight to the probe.
    for (size_t i = base.size() + 1; i < full.size(); ++i) {
        struct stat st {};
        if (::lstat(macsim::hostPath(join(full, i)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return false;
        }
    }
    return probe(macsim::hostPath(join(full, full.size())));
}

bool startsWith(const std::vector<std::string> &parts, const std::vector<std::string> &prefix) {
    if (parts.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (parts[i] != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Sends one message without the envelope; 0 or the client's negative code.
int sendPlain(ProtocolClient &client, Connection::ChannelStat &stat, const PObject &message) {
    return client.SendRequest(stat, message, linkTimeout(), 0);
}

} // namespace

void deleteFileRestoreMessage(void *message) {
    delete static_cast<PObject *>(message);
}

FileRestoreDownloadWorker::FileRestoreDownloadWorker(FileRestoreContext *context)
    : m_context(context) {}

// Replaces the hook under the same mutex that probe() copies it under; an empty function brings
// back the lstat check.
void FileRestoreDownloadWorker::setPathProbe(PathProbe probe) {
    std::lock_guard<std::mutex> lock(g_probeMutex);
    g_probe = std::move(probe);
}

std::vector<std::string> FileRestoreDownloadWorker::existingPaths(const PObject &precheck,
                                                                  const std::string &base) {
    std::vector<std::string> found;
    std::vector<std::string> baseParts;
    const std::string destination = precheck["destination"].asString();
    std::vector<std::string> destinationParts;
    // An empty base stands for the root, so any absolute destination is then inside it.
    const bool baseOk = components(base.empty() ? "/" : base, baseParts);
    const bool destinationOk = components(destination, destinationParts);
    if (!baseOk || !destinationOk || !startsWith(destinationParts, baseParts)) {
        VANE_LOG(WARNING, kComponent,
                 "Pre-check destination '%s' is outside the restore destination '%s', answered "
                 "as absent",
                 destination.c_str(), base.c_str());
        return found;
    }
    for (const PObject &entry : precheck["paths"].asArray()) {
        const std::string path = entry.asString();
        std::vector<std::string> parts;
        // Each path is appended as text to the destination before splitting, so a '..' anywhere in
        // it rejects it. A path that resolves to the base itself is rejected too, so the base is
        // never reported as existing.
        if (!components(destination + path, parts) || !startsWith(parts, baseParts) ||
            parts.size() == baseParts.size()) {
            VANE_LOG(WARNING, kComponent,
                     "Pre-check path '%s' leaves the restore destination, answered as absent",
                     path.c_str());
            continue;
        }
        if (existsBelow(baseParts, parts)) {
            found.push_back(path);
        }
    }
    return found;
}

namespace {

// Answers one pre-check while keeping the link alive; 0 or -1.
int handlePrecheck(ProtocolClient &client, Connection::ChannelStat &stat, const PObject &precheck,
                   const std::string &base) {
    // The lookup runs on its own thread so this one can keep the link alive. Capturing by
    // reference holds because a std::async future waits for its task in its destructor, even on
    // the early return below.
    std::future<std::vector<std::string>> task = std::async(std::launch::async, [&] {
        return FileRestoreDownloadWorker::existingPaths(precheck, base);
    });
    // Each step that ends with the lookup unfinished (5 s before scaling) sends {"alive": true}; a
    // failed send ends the pre-check with -1, and run() then marks the link as lost.
    while (task.wait_for(macsim::scaled(kPrecheckStep)) != std::future_status::ready) {
        PObject alive;
        alive["alive"] = true;
        if (sendPlain(client, stat, alive) != 0) {
            VANE_LOG(ERROR, kComponent, "Failed to send keepalive object '%s'",
                     alive.toString().c_str());
            return -1;
        }
    }
    PObject answer;
    PObject &paths = answer["paths"];
    paths.asArray();
    for (const std::string &path : task.get()) {
        paths.asArray().push_back(PObject(path));
    }
    if (sendPlain(client, stat, answer) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to send skip object '%s'", answer.toString().c_str());
        return -1;
    }
    return 0;
}

// The stored resume point of this running task, checked against its
// temporary file; a point that cannot be continued keeps its path with
// progress 0.
FileRestoreResumeInfo resumePoint(uint64_t runningTaskId) {
    FileRestoreResumeInfo point = loadFileRestoreResumeInfo();
    if (point.running_task_id != runningTaskId) {
        // Only one restore runs at a time: the other task's partial file
        // would never be continued.
        if (!point.temp_path.empty()) {
            VANE_LOG(INFO, kComponent, "Remove temp '%s' of running task %llu",
                     point.temp_path.c_str(),
                     static_cast<unsigned long long>(point.running_task_id));
            FSRemove(macsim::hostPath(point.temp_path));
        }
        // The new task starts from scratch; it is stored at once so that a later call finds this
        // task's id.
        point = FileRestoreResumeInfo();
        point.running_task_id = runningTaskId;
        storeFileRestoreResumeInfo(point);
    }
    if (point.path.empty()) {
        return point;
    }
    FILE_INFO info;
    bool keep = false;
    // The point holds paths of the Mac.
    if (FSStat(macsim::hostPath(point.temp_path), info) != 0) {
        VANE_LOG(ERROR, kComponent, "FSStat failed for '%s'", point.temp_path.c_str());
    } else if (info.exists && info.type == 1 && info.size != point.progress) {
        VANE_LOG(INFO, kComponent, "%s temp size not match, reset progress and remove temp",
                 point.path.c_str());
        FSRemove(macsim::hostPath(point.temp_path));
    } else if (!info.exists || info.type != 1) {
        VANE_LOG(INFO, kComponent, "%s temp lost, reset progress", point.path.c_str());
    } else {
        keep = true;
    }
    // Every reset keeps the path, so the request still names the file but with progress 0, and the
    // cleared temp path is stored for the next run.
    if (!keep) {
        point.progress = 0;
        point.temp_path.clear();
        storeFileRestoreResumeInfo(point);
    }
    return point;
}

} // namespace

void FileRestoreDownloadWorker::run() {
    VANE_LOG(INFO, kComponent, "FileRestoreDownloadWorker: start to run");
    BackupDataManager *state = BackupDataManager::getInstance();
    const BackupRestoreEvent event = m_context->getEventInfo();

    ConnectionManager &connections = ConnectionManager::getInstance();
    Connection connection = event.encryption ? connections.getEncryptedConnection()
                                             : connections.getPlaintextConnection();
    ProtocolFactory factory;
    factory.SetToken(state->getToken());
    factory.SetQvId(connection.getConnectionInfo().qv_id);
    PStream stream;
    ProtocolClient client(stream, connection);
    client.SetAbortFlag(m_context->getAbortFlag());

    Connection::ChannelStat stat = connection.pop();
    if (client.PrepareChannelStat(stat) != 0) {
        // The failed slot went back to the pool already.
        VANE_LOG(ERROR, kComponent, "PrepareChannelStat failed");
        m_context->setStatus(kFileRestoreStatusDisconnected);
        return;
    }
    Connection::ScopedStat borrowed(connection, stat);

    const FileRestoreResumeInfo point = resumePoint(event.running_task_id);
    PObject request;
    request["action"] = "restore";
    request["subaction"] = "get_file";
    request["running_task_id"] = static_cast<unsigned long long>(event.running_task_id);
    if (!point.path.empty()) {
        request["resume"]["path"] = point.path;
        request["resume"]["progress"] = static_cast<unsigned long long>(point.progress);
    }
    factory.BuildProtocol(request);
    // The text form masks the session token.
    const std::string requestText = request.toString();
    VANE_LOG(INFO, kComponent, "Send '%s'", requestText.c_str());

    if (client.SendRequest(stat, request, linkTimeout(), 0) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to request '%s'", requestText.c_str());
        m_context->setStatus(kFileRestoreStatusDisconnected);
    } else {
        // The loop ends on a pipeline abort, a failed receive, a failed pre-check answer, a false
        // has_more, or a refused object slot.
        while (!m_manager->isAbort()) {
            // Each message gets its own heap object because ownership passes to the pipeline;
            // until handover, the unique_ptr frees it on every break.
            std::unique_ptr<PObject> message(new PObject);
            if (client.RecvResponse(stat, *message, linkTimeout()) != 0) {
                // An abort stops the transfer on purpose: no status of its own.
                if (!m_manager->isAbort() && !m_context->isAbort()) {
                    VANE_LOG(ERROR, kComponent, "Failed to recv response");
                    m_context->setStatus(kFileRestoreStatusDisconnected);
                }
                break;
            }
            const PObject &received = *message;
            if (received["precheck"].asBool()) {
                if (handlePrecheck(client, stat, received, event.destination) != 0) {
                    VANE_LOG(ERROR, kComponent, "Failed to handlePrecheck");
                    m_context->setStatus(kFileRestoreStatusDisconnected);
                    break;
                }
                continue;
            }
            // A false has_more ends the download without setting a status, and that message is not
            // passed on.
            if (!received["has_more"].asBool()) {
                break;
            }
            const PObject &file = received["file"];
            // Only messages with file_type 0 add their length field to the progress; others are
            // passed on without counting.
            if (file["file_type"].asInteger() == 0) {
                m_context->updateProgress(file["length"].asUInt64());
                const BackupRestoreEvent progress = m_context->getEventInfo();
                state->setTransferProgress(progress.current_size, progress.total_size, 0);
            }
            // The message is registered with its deleter before it is handed over; if the pipeline
            // refuses it, the loop ends and the unique_ptr frees it here.
            if (m_manager->requestNewObject(message.get(), &deleteFileRestoreMessage) != 0) {
                break;
            }
            handoverObject(message.release());
        }
    }
    // The stream may have stopped anywhere: the channel is not reused.
    stat.setExpired();
    connection.push(stat);
    borrowed.release();
    VANE_LOG(INFO, kComponent, "FileRestoreDownloadWorker: stop");
}
