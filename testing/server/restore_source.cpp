/*
 * Serves the restore side of the server double from a folder on disk. setScript walks the folder
 * into numbered items and arms the script; each "restore" request passed to serve is either a
 * "get_file" stream or a short answer. stream copies the script and items under the mutex, runs
 * the pre-checks, then sends one file message per folder and per chunk of each file, built by
 * chunkMessage on top of itemMap. The mutex guards the script, the items and the recorded reports,
 * answers and counters that the getters copy out; each recorded change is followed by notify, made
 * outside the lock.
 */
#include "testing/server/restore_source.h"

#include <lz4.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace vanetest {

namespace {

PObject buffer(const std::string &bytes) {
    PObject::buffer_type data;
    data.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    return PObject(data);
}

// A file that cannot be opened reads as an empty string, which the stream then sends as one
// zero-length chunk.
std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses the l-variants, so a symbolic link's own attributes are read, not its target's. The name
// list is NUL-separated and is walked by stepping past each name and its terminator. An error or
// an empty list gives an empty map, and an attribute whose read fails is left out.
PObject xattrs(const std::string &path) {
    PObject map;
    map = PObject::map_type();
    char names[4096];
    const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; length > 0 && at < length;) {
        const std::string name(names + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        char value[4096];
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        if (size >= 0) {
            map[name] = buffer(std::string(value, static_cast<size_t>(size)));
        }
    }
    return map;
}

} // namespace

// Sorting before numbering makes ids run from 1 in path order, so an unchanged folder keeps its
// ids. The folder flag comes from symlink_status, so a symbolic link to a folder is not a folder
// item. Reports, answers and counters from earlier scripts are kept.
void RestoreSource::setScript(const Script &script) {
    std::vector<Item> items;
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(script.sourceFolder)) {
        found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    uint64_t id = 0;
    for (const auto &path : found) {
        items.push_back(Item{++id, std::filesystem::relative(path, script.sourceFolder).string(),
                             std::filesystem::is_directory(std::filesystem::symlink_status(path))});
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_script = script;
        if (m_script.checkComplete.isNull()) {
            m_script.checkComplete["status"] = "complete";
        }
        m_items = items;
        m_active = true;
    }
    // Called after the lock is released: the mutex is not recursive, so a notifier that reads a
    // getter would otherwise block.
    notify();
}

bool RestoreSource::active() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active;
}

std::vector<PObject> RestoreSource::items() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<PObject> list;
    for (const Item &item : m_items) {
        PObject entry;
        entry["id"] = static_cast<unsigned long long>(item.id);
        // The destination is joined with no separator added, so it needs a trailing one for the
        // path to land below it.
        entry["path"] = m_script.destination + item.relative;
        entry["file_type"] = item.folder ? 1 : 0;
        list.push_back(entry);
    }
    return list;
}

std::vector<PObject> RestoreSource::doneIdReports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doneIdReports;
}

std::vector<RestoreSource::PrecheckAnswer> RestoreSource::precheckAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_precheckAnswers;
}

size_t RestoreSource::fileMessagesSent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileMessages;
}

void RestoreSource::notify() {
    if (m_notify) {
        m_notify();
    }
}

// The fields shared by every message of the item; chunkMessage fills in the data fields. lstat's
// result is not checked, so a source that cannot be read keeps the zeroed stat and sends size,
// owner, mode and times as 0. Times are cut to whole seconds.
PObject RestoreSource::itemMap(const Item &item) const {
    const std::string source = m_script.sourceFolder + "/" + item.relative;
    struct stat st {};
    ::lstat(source.c_str(), &st);
    PObject map;
    map["id"] = static_cast<unsigned long long>(item.id);
    map["path"] = m_script.destination + item.relative;
    map["file_type"] = item.folder ? 1 : 0;
    map["skip"] = false;
    map["offset"] = 0ull;
    map["length"] = 0ull;
    map["size"] = item.folder ? 0ull : static_cast<unsigned long long>(st.st_size);
    map["uid"] = static_cast<unsigned>(st.st_uid);
    map["gid"] = static_cast<unsigned>(st.st_gid);
    map["atime"] = static_cast<unsigned>(st.st_atime);
    map["mtime"] = static_cast<unsigned>(st.st_mtime);
    map["mode"] = static_cast<unsigned>(st.st_mode);
    map["xattr"] = xattrs(source);
    map["compression"] = false;
    return map;
}

PObject RestoreSource::chunkMessage(const Script &script, const Item &item,
                                    const std::string &bytes, uint64_t at, size_t chunk) const {
    PObject file = itemMap(item);
    // A folder's message carries no buffer and keeps offset and length 0.
    if (!item.folder) {
        // Callers keep `at` within the size: with a 150000-byte file and 65536-byte chunks, at
        // 131072 gives 18928 bytes, and `at` equal to the size gives an empty chunk.
        const size_t length = std::min<size_t>(script.chunkSize, bytes.size() - at);
        const std::string data = bytes.substr(at, length);
        file["offset"] = static_cast<unsigned long long>(at);
        file["length"] = static_cast<unsigned long long>(length);
        if (script.compression) {
            std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(length))),
                               '\0');
            const int size = LZ4_compress_default(data.data(), &packed[0], static_cast<int>(length),
                                                  static_cast<int>(packed.size()));
            // A failed compression (0 or less) sends an empty buffer still marked compressed;
            // "length" stays the uncompressed count.
            packed.resize(static_cast<size_t>(std::max(size, 0)));
            file["buffer"] = buffer(packed);
            file["compression"] = true;
        } else {
            file["buffer"] = buffer(data);
        }
    }
    // Runs after the buffer is in place, so a test can alter the packed bytes as well as the
    // sizes.
    if (script.alterChunk) {
        script.alterChunk(file, chunk);
    }
    PObject message;
    message["has_more"] = true;
    message["file"] = file;
    return message;
}

// Every path returns false, so the link closes after each restore request; a dropped request
// returns before anything is sent.
bool RestoreSource::serve(const PObject &request, const Send &send, const Receive &receive) {
    const std::string subaction = request["subaction"].asString();
    if (subaction == "get_file") {
        return stream(request, send, receive);
    }
    PObject answer;
    answer = PObject::map_type();
    if (subaction == "update_done_ids") {
        bool drop = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Every report is counted, dropped or not, so dropDoneIdReports indexes all reports
            // received; a dropped one is not stored but still notifies.
            drop = m_script.dropDoneIdReports.count(m_doneIdRequests++) > 0;
            if (!drop) {
                m_doneIdReports.push_back(request["done_ids"]);
            }
        }
        notify();
        if (drop) {
            return false;
        }
    } else if (subaction == "check_complete") {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_script.dropCheckComplete) {
            return false;
        }
        answer = m_script.checkComplete;
    }
    // Subactions other than these two get an empty map.
    send(answer);
    return false;
}

bool RestoreSource::stream(const PObject &request, const Send &send, const Receive &receive) {
    Script script;
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        script = m_script;
        items = m_items;
    }
    for (const PObject &precheck : script.prechecks) {
        if (!send(precheck)) {
            return false;
        }
        PrecheckAnswer answer;
        // Keep-alives are counted and read past; the first other message is the answer. A failed
        // send or read ends the stream with no end message.
        for (;;) {
            PObject message;
            if (!receive(message)) {
                return false;
            }
            if (message.hasMember("alive")) {
                ++answer.keepAlives;
                continue;
            }
            answer.answer = message;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_precheckAnswers.push_back(answer);
        }
        notify();
    }

    // A resumed stream starts at the named file, at the given offset.
    size_t first = 0;
    uint64_t offset = 0;
    // A path that matches no item starts the stream at the first item from 0; the offset applies
    // only to the matched item.
    if (request.hasMember("resume")) {
        const std::string path = request["resume"]["path"].asString();
        for (size_t i = 0; i < items.size(); ++i) {
            if (script.destination + items[i].relative == path) {
                first = i;
                offset = request["resume"]["progress"].asUInt64();
                break;
            }
        }
    }

    // Counts this stream's file messages for the stall and the drop; m_fileMessages counts over
    // all streams.
    long sent = 0;
    auto sendFileMessage = [&](const PObject &message) {
        if (script.stallAt == sent) {
            using Clock = std::chrono::steady_clock;
            const auto until = Clock::now() + script.stallFor;
            auto nextKeepAlive = Clock::now() + script.keepAliveEvery;
            PObject keepAlive;
            keepAlive["type"] = "keep_alive";
            while (Clock::now() < until && !(script.stallUntil && script.stallUntil())) {
                // Wake for the next keep-alive, the end, or (with a
                // condition) often enough to see it hold.
                auto wake = until;
                if (script.keepAliveEvery.count() > 0) {
                    wake = std::min(wake, nextKeepAlive);
                }
                if (script.stallUntil) {
                    wake = std::min(wake, Clock::now() + std::chrono::milliseconds(20));
                }
                std::this_thread::sleep_until(wake);
                if (script.keepAliveEvery.count() > 0 && Clock::now() >= nextKeepAlive) {
                    if (!send(keepAlive)) {
                        return false;
                    }
                    // Advancing by the period rather than from now keeps late wakes from shifting
                    // the schedule.
                    nextKeepAlive += script.keepAliveEvery;
                }
            }
        }
        if (!send(message)) {
            return false;
        }
        ++sent;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_fileMessages;
        }
        notify();
        // With dropAfter 2, the second send makes sent 2, so the stream stops and returns without
        // its end message.
        return script.dropAfter < 0 || sent < script.dropAfter;
    };

    // Unknown paths are skipped, a chunk past a file's end is clamped to an empty one, and
    // clearing the items skips the sequential pass and any resume.
    if (!script.chunkOrder.empty()) {
        for (const auto &planned : script.chunkOrder) {
            const auto item = std::find_if(items.begin(), items.end(), [&](const Item &candidate) {
                return candidate.relative == planned.first;
            });
            if (item == items.end()) {
                continue;
            }
            const std::string bytes =
                item->folder ? std::string() : readAll(script.sourceFolder + "/" + item->relative);
            const uint64_t at = std::min<uint64_t>(planned.second * script.chunkSize, bytes.size());
            if (!sendFileMessage(chunkMessage(script, *item, bytes, at, planned.second))) {
                return false;
            }
        }
        items.clear();
    }
    for (size_t i = first; i < items.size(); ++i) {
        const Item &item = items[i];
        if (item.folder) {
            if (!sendFileMessage(chunkMessage(script, item, std::string(), 0, 0))) {
                return false;
            }
            continue;
        }
        const std::string bytes = readAll(script.sourceFolder + "/" + item.relative);
        // A resume at 100000 with 65536-byte chunks sends chunk 1 from byte 100000; later chunks
        // follow from there, unaligned to chunk boundaries.
        uint64_t at = i == first ? std::min<uint64_t>(offset, bytes.size()) : 0;
        size_t chunk = static_cast<size_t>(at / script.chunkSize);
        // The do-while makes an empty file still send one zero-length chunk.
        do {
            if (!sendFileMessage(chunkMessage(script, item, bytes, at, chunk++))) {
                return false;
            }
            at += std::min<size_t>(script.chunkSize, bytes.size() - at);
        } while (at < bytes.size());
    }
    PObject end;
    end["has_more"] = false;
    send(end);
    return false;
}

} // namespace vanetest
