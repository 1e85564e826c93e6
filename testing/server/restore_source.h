#pragma once

#include "lib/protocol/pobject.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vanetest {

// The restore side of the server double: one running restore task whose
// items are the folders and files below a source folder. "restore" /
// "get_file" streams them as file messages (chunked, LZ4 when asked, with
// owner, mode, times and extended attributes), after the scripted pre-checks;
// "update_done_ids" is stored; "check_complete" is answered as scripted.
class RestoreSource {
public:
    struct Script {
        uint64_t runningTaskId = 0;
        std::string sourceFolder;
        // The agent's folder: an item's "path" is this plus its path below
        // the source folder.
        std::string destination;
        size_t chunkSize = 64 * 1024;
        bool compression = false;
        // Sent before the first item; each waits for the agent's answer.
        std::vector<PObject> prechecks;
        // Close the link after this many file messages (-1: never).
        long dropAfter = -1;
        // Before file message number stallAt (from 0), wait stallFor, with a
        // {"type": "keep_alive"} every keepAliveEvery (0: silence).
        long stallAt = -1;
        std::chrono::milliseconds stallFor{0};
        // When set, the stall ends as soon as this holds (stallFor caps it):
        // a test that needs the agent to have reached a state before the
        // next message waits for that state, not for a guess of time.
        std::function<bool()> stallUntil;
        std::chrono::milliseconds keepAliveEvery{0};
        // The answer to "check_complete".
        PObject checkComplete;
        // "check_complete" is answered by closing the link.
        bool dropCheckComplete = false;
        // Reports of done ids (counted from 0) answered by closing the link.
        std::set<size_t> dropDoneIdReports;
        // When not empty, the stream sends exactly these chunks (an item's
        // path below the source folder, the chunk's number in that item from
        // 0), in this order, then its end: files interleaved or abandoned.
        std::vector<std::pair<std::string, size_t>> chunkOrder;
        // Changes the item map of each file message just before it is sent
        // (the chunk's number in its item from 0): a broken buffer, a false
        // "length" or "size".
        std::function<void(PObject &file, size_t chunk)> alterChunk;
    };

    // What the agent said during one pre-check.
    struct PrecheckAnswer {
        unsigned keepAlives = 0;
        PObject answer;
    };

    using Send = std::function<bool(const PObject &)>;
    using Receive = std::function<bool(PObject &)>;

    void setScript(const Script &script);
    bool active() const;
    // Serves one "restore" request; false when the link is to be closed.
    bool serve(const PObject &request, const Send &send, const Receive &receive);
    // Called after every change a test may wait for.
    void setNotifier(std::function<void()> notify) { m_notify = std::move(notify); }

    // {"id", "path", "file_type"} of every item, in the order served.
    std::vector<PObject> items() const;
    // The "done_ids" arrays of the reports stored, in arrival order.
    std::vector<PObject> doneIdReports() const;
    std::vector<PrecheckAnswer> precheckAnswers() const;
    // File messages sent over all streams.
    size_t fileMessagesSent() const;

private:
    struct Item {
        uint64_t id;
        std::string relative;
        bool folder;
    };
    bool stream(const PObject &request, const Send &send, const Receive &receive);
    PObject itemMap(const Item &item) const;
    // The file message of the item's chunk that starts at `at`.
    PObject chunkMessage(const Script &script, const Item &item, const std::string &bytes,
                         uint64_t at, size_t chunk) const;
    void notify();

    mutable std::mutex m_mutex;
    Script m_script;
    bool m_active = false;
    std::vector<Item> m_items;
    std::vector<PObject> m_doneIdReports;
    size_t m_doneIdRequests = 0;
    std::vector<PrecheckAnswer> m_precheckAnswers;
    size_t m_fileMessages = 0;
    std::function<void()> m_notify;
};

} // namespace vanetest
