#pragma once

#include "lib/protocol/pobject.h"
#include "testing/support/temp_dir.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vanetest {

// The server's dedup image store as the backup link sees it: write, read,
// pull, keep-alive and command messages. Images are sparse files in a folder
// of their own. A working image ("vol_3.img") starts from the last committed
// final image ("vol.img") when the test gives a reference version, else from
// zeros; writes naming the final image with the working image as base form
// an overlay that the final "checkpoint" lays over the committed working
// image. Replies are queued and sent only in answer to a pull, closed by
// {"done": true}.
//
// What the agent sends is checked as it arrives; every breach is recorded in
// violations(), which a test expects to be empty.
class ImageStore {
public:
    using Extents = std::vector<std::pair<uint64_t, uint64_t>>; // offset, length

    ImageStore();
    ~ImageStore();
    ImageStore(const ImageStore &) = delete;
    ImageStore &operator=(const ImageStore &) = delete;

    // A message of the stream rather than a request of the session.
    static bool isStreamMessage(const PObject &message);
    // Handles one message that arrived on link `link`; replies go out through
    // `send`. False: the link is to be closed now.
    bool handle(size_t link, const PObject &message,
                const std::function<bool(const PObject &)> &send);
    // The link closed: the replies queued for it are gone with it.
    void linkClosed(size_t link);

    // ---- faults, each used up once it has acted ----
    // Takes `count` more messages, then drops the next one and the link.
    void dropAfterMessages(size_t count);
    // Takes `count` more writes, then drops the next write and the link:
    // keep-alives and reads, whose number depends on timing, do not count.
    void dropAfterWrites(size_t count);
    // The next pull gets its first queued reply, then the link drops.
    void dropMidPull();
    // The next command is not carried out: the link drops instead.
    void dropMidCommand();
    // The next `count` pulls are answered by {"done": true} alone.
    void emptyDones(unsigned count);
    // The next result of `name` ("checkpoint", "cancel" or "ack") is false.
    void failNext(const std::string &name);
    // The next read reply comes without "buffer".
    void omitBuffer();
    // The next `count` acknowledgements are left out of their pulls.
    void omitAckFinish(unsigned count);
    // The next `count` pulls start with a {"type": "keep_alive"}.
    void strayKeepAlive(unsigned count);

    // ---- a stream that stops where the test wants it ----
    // Takes `count` more writes, then holds every stream message that comes
    // after it, on every link, until release(): whatever the machine's
    // load, the agent can get no further into its images than that.
    void holdAfterWrites(size_t count);
    // Carries out the next final checkpoint, then holds every stream message
    // that comes after it: the image is committed, but the agent never
    // learns so until release().
    void holdAfterCommit();
    // The stream is held.
    bool holding() const;
    // Stream messages that arrived and wait for the release.
    size_t waitingOnHold() const;
    void release();

    // ---- a slow server, on the time of the clock seam ----
    // While on, no pull carries "ack_finish": the writes are never confirmed.
    void neverAcknowledge(bool on);
    // While set, each "checkpoint" is carried out when it arrives, but its
    // "checkpoint_finish" joins the replies only once `after` has passed;
    // meanwhile pulls are answered without it, each led by the keep-alives
    // ({"type": "keep_alive"}) of every `keepAliveEvery` that has passed
    // (zero: none, a silent server). A lost link drops what still waits.
    // Zero `after` turns it off.
    void confirmCheckpointsLate(std::chrono::nanoseconds after,
                                std::chrono::nanoseconds keepAliveEvery);
    // Keep-alives sent so far.
    size_t keepAlivesSent() const;

    // ---- set-up ----
    // A working image of this final name starts from its last committed
    // image when the reference is not 0.
    void setReference(const std::string &finalName, uint64_t reference);
    // A new version of the image begins (the agent numbers its working
    // images afresh for each): what its working images were sent before is
    // forgotten, the committed image stays, and the reference is set.
    void startVersion(const std::string &finalName, uint64_t reference);
    // Writes and reads must stay below this size (the smallest class).
    void setSizeClass(uint64_t bytes);

    // ---- the backup whose images the stream carries ----
    // The server accepted the start of the block upload of this running
    // task. A different one than before begins a new set of images held for
    // it: what was committed for the one before is no longer its.
    void uploadStarts(uint64_t runningTaskId);
    // The running task of the last accepted start of a block upload; 0
    // before any.
    uint64_t uploadingTask() const;
    // The final images committed since the upload of that running task
    // began, as the server holds them for its version.
    std::vector<std::string> committedFor(uint64_t runningTaskId) const;

    // ---- what the store holds ----
    // The resume data of the running task: per working image "current", the
    // end of the prefix from offset 0 that its writes have filled.
    std::string resumeInfo() const;
    bool committed(const std::string &finalName) const;
    // Bytes of a committed final image (zeros where nothing was written).
    std::string read(const std::string &finalName, uint64_t offset, uint64_t length) const;
    // The data extents of a committed final image, as "get_device_used_bitmap"
    // reports them.
    Extents extents(const std::string &finalName) const;
    PObject usedBitmapIntervalList(const std::string &finalName) const;
    std::map<std::string, int> partitionMap(const std::string &finalName) const;

    // Every stream message in arrival order, each buffer replaced by its size.
    std::vector<PObject> messages() const;
    size_t pulls() const;
    // Links the faults above have dropped so far.
    size_t drops() const;
    std::vector<std::string> violations() const;

private:
    struct Image;

    bool handleLocked(size_t link, const PObject &message,
                      const std::function<bool(const PObject &)> &send);
    bool pull(const std::function<bool(const PObject &)> &send);
    void data(const PObject &message);
    void command(const std::string &name, const PObject &message);
    void violation(const std::string &what);
    Image *imageFor(const std::string &name, const std::string &base, bool create);
    Image &workingImage(const std::string &name);
    std::unique_ptr<Image> newImage();
    void checkSeq(const PObject &message);

    mutable std::mutex m_mutex;
    TempDir m_dir;
    unsigned m_fileCounter = 0;
    std::map<std::string, std::unique_ptr<Image>> m_working;
    std::map<std::string, std::unique_ptr<Image>> m_overlays; // final + "|" + working
    std::map<std::string, std::unique_ptr<Image>> m_final;
    std::map<std::string, uint64_t> m_references;
    std::map<std::string, bool> m_done; // command keys already carried out
    std::vector<PObject> m_queue;
    size_t m_queueLink = 0;
    uint64_t m_sizeClass = 164282499072ULL;

    // The "seq_id" numbers of one working image's stream (its own writes
    // and reads and those of the final flush over it). A daemon numbers from
    // 0 when it starts, and a restarted one never goes on in a working image
    // of the one before: each stream is checked on its own.
    struct SeqStream {
        uint64_t last = 0;
        std::map<uint64_t, std::string> seen; // seq_id -> the request it numbered
    };
    std::map<std::string, SeqStream> m_seqStreams;

    uint64_t m_uploadingTask = 0;
    std::vector<std::string> m_committedForTask; // in commit order

    long long m_holdAfterWrites = -1;
    bool m_holdAfterCommit = false;
    bool m_holding = false;
    size_t m_waiting = 0;
    std::condition_variable m_released;

    long long m_dropAfter = -1;
    long long m_dropAfterWrites = -1;
    bool m_dropMidPull = false;
    bool m_dropMidCommand = false;
    unsigned m_emptyDones = 0;
    std::map<std::string, unsigned> m_failNext;
    bool m_omitBuffer = false;
    unsigned m_omitAck = 0;
    unsigned m_strayKeepAlive = 0;
    bool m_neverAck = false;
    std::chrono::nanoseconds m_confirmAfter{0};
    std::chrono::nanoseconds m_keepAliveEvery{0};
    struct LateReply {
        std::chrono::steady_clock::time_point due;
        PObject reply;
    };
    std::vector<LateReply> m_late;
    std::chrono::steady_clock::time_point m_nextKeepAlive{};
    size_t m_keepAlivesSent = 0;

    std::vector<PObject> m_messages;
    size_t m_pulls = 0;
    size_t m_drops = 0;
    std::vector<std::string> m_violations;
};

} // namespace vanetest
