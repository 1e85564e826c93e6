/*
 * Gathers the daemon's log files into one redacted text and builds an upload_debug request from it
 * and a fresh database copy. readWhole gives collectLogs each file in full or not at all. The
 * handler attaches the logs when there are any, recreates the "_bkp" copy next to the database,
 * and attaches that copy by path and size. It sends the request with a time-out that grows with
 * the payload, then deletes the copy whether or not the send succeeded.
 */
#include "event-handlers/async/upload_debug_handler.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "log/log_redactor.h"
#include "platform/mac/paths.h"
#include "system-db/sanitised_database_copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kComponent[] = "default_component";
constexpr int kBaseTimeoutSeconds = 10;
// Each started 512 KiB of payload adds one second to the time-out.
constexpr unsigned long long kBytesPerExtraSecond = 512ULL * 1024;
// Highest rotated log number looked for: log.txt_48 down to log.txt_0.
constexpr int kOldestRotatedLog = 48;
// The logs travel in one buffer, whose size is a 32-bit number on the wire.
constexpr unsigned long long kMaxLogBytes = 0xffffffffULL;

// The whole file, or false: a read that ends before the size the file had when
// opened is an error, not a shorter log.
bool readWhole(const std::string &path, std::string &out) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
    // keeps the descriptor out of any child process.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    // Only regular files are read; the size taken here fixes how many bytes are expected. A file
    // that grows later is read only up to this size, and an empty file gives "" with true.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok) {
        out.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (ok && done < out.size()) {
            // A read interrupted by a signal is retried. A return of 0 before the expected size,
            // meaning the file shrank, or any other error ends with false.
            const ssize_t got = ::read(fd, &out[done], out.size() - done);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            ok = got > 0;
            if (ok) {
                done += static_cast<size_t>(got);
            }
        }
    }
    ::close(fd);
    return ok;
}

} // namespace

std::string UploadDebugHandler::collectLogs(const std::string &logFolder) {
    std::string text;
    // n = -1 stands for the current log.txt with no suffix; 48 down to 0 give log.txt_48 down to
    // log.txt_0.
    for (int n = kOldestRotatedLog; n >= -1; --n) {
        const std::string path =
            logFolder + "/log.txt" + (n >= 0 ? "_" + std::to_string(n) : std::string());
        if (!IsFileExist(path)) {
            continue;
        }
        std::string content;
        if (!readWhole(path, content)) {
            VANE_LOG(WARNING, kComponent, "Cannot read '%s' whole; it is left out", path.c_str());
            continue;
        }
        // The check uses the unredacted size of the file. A skipped file does not stop later,
        // smaller files from still fitting.
        if (text.size() + content.size() > kMaxLogBytes) {
            VANE_LOG(WARNING, kComponent, "The logs exceed one upload; '%s' is left out",
                     path.c_str());
            continue;
        }
        text += redactLogText(content);
    }
    return text;
}

int UploadDebugHandler::uploadTimeout(unsigned long long bytes) {
    // Rounds up to whole 512 KiB steps: 0 bytes give 10, 1 byte gives 11, and 1048576 bytes give
    // 12. The result is capped at 86400.
    const unsigned long long extra = (bytes + kBytesPerExtraSecond - 1) / kBytesPerExtraSecond;
    const unsigned long long total = kBaseTimeoutSeconds + extra;
    return total > 86400ULL ? 86400 : static_cast<int>(total);
}

int UploadDebugHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): UploadDebugHandler", workerId());
    const std::string working = Paths::getInstance()->getWorkingSpacePath();
    const std::string logs = collectLogs(working + "/log");

    PObject request;
    request["action"] = "upload_debug";
    // With no readable logs the request carries no "log" member at all. kMaxLogBytes keeps the
    // size within the unsigned length that assign takes.
    if (!logs.empty()) {
        PObject::buffer_type buffer;
        buffer.assign(logs.data(), static_cast<unsigned>(logs.size()));
        request["log"] = buffer;
    }

    const std::string database = working + "/system-db.sqlite";
    const std::string copy = database + "_bkp";
    // A copy an earlier attempt left behind (or anything else at the name)
    // goes first: the new copy is always created afresh.
    ::unlink(copy.c_str());
    // The copy sits at a fixed name next to the database, so the unlink above clears whatever an
    // earlier run left there.
    if (SanitisedDatabaseCopy::make(database, copy) != 0) {
        VANE_LOG(ERROR, kComponent, "Failed to copy system db from '%s' to '%s'", database.c_str(),
                 copy.c_str());
        return -1;
    }
    FILE_INFO info;
    // A copy that cannot be stat'ed, or does not exist, is removed again and the upload is
    // abandoned.
    if (FSStat(copy, info) != 0 || !info.exists) {
        VANE_LOG(ERROR, kComponent, "Failed to stat '%s'", copy.c_str());
        FSRemove(copy);
        return -1;
    }
    PObject::binary_type file;
    file.offset = 0;
    file.length = info.size;
    file.path = copy;
    request["system-db.sqlite"] = file;

    PObject response;
    // The time-out covers the logs and the database copy together.
    const int sent = requestServer(request, response, true, uploadTimeout(logs.size() + info.size),
                                   "");
    // The copy is removed before the result is looked at, so it does not outlive either outcome.
    FSRemove(copy);
    return sent != 0 ? -1 : 0;
}

int ShutdownHandler::handle(const AsyncEvent &) {
    VANE_LOG(INFO, kComponent, "AsyncWorker (%d): ShutdownHandler", workerId());
    return 0;
}
