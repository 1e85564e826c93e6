/*
 * Simulates the server side of a backup image stream for tests. Each message goes through handle,
 * which serialises it under one mutex, may stall it while a hold is on, applies armed faults, logs
 * it, and routes it to pull, data or command. Writes land in Image objects backed by unlinked
 * temporary files, with merged offset ranges tracking where data lies. Working images, overlays
 * keyed "final|working" and committed final images sit in three maps, and a final checkpoint moves
 * a working image into the final map after laying its overlay over it. Replies collect in m_queue
 * and leave only when a pull arrives; late checkpoint confirmations wait in m_late, and
 * test-facing setters and queries share the same mutex.
 */
#include "testing/server/image_store.h"

#include "macsim/clock.h"

#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vanetest {

namespace {

// More than any request of the stream carries (2 MiB runs).
const uint64_t kMaxRead = 16u << 20;

using Ranges = std::map<uint64_t, uint64_t>; // start -> end

// Keeps the map as disjoint, non-touching half-open ranges keyed by start, so merging is all the
// bookkeeping a write needs. An empty or inverted range changes nothing.
void addRange(Ranges &ranges, uint64_t start, uint64_t end) {
    if (start >= end) {
        return;
    }
    // upper_bound gives the first range starting after start; only its predecessor can begin at or
    // before start and so overlap or touch the new range.
    auto next = ranges.upper_bound(start);
    if (next != ranges.begin()) {
        auto previous = std::prev(next);
        // A predecessor reaching start absorbs the new range. It is erased so the merged range is
        // inserted once, with its final end, at the bottom.
        if (previous->second >= start) {
            start = previous->first;
            end = std::max(end, previous->second);
            next = ranges.erase(previous);
        }
    }
    // Every following range that starts at or before the growing end is swallowed. Example: with
    // {0→10, 20→30}, adding [10,20) takes start 0 and end 20 from the predecessor, then 20→30
    // starts at 20 ≤ 20, so the map becomes {0→30}.
    while (next != ranges.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = ranges.erase(next);
    }
    ranges[start] = end;
}

// Because ranges are merged, the range at offset 0 ends where contiguous data from 0 stops. For
// example, {0→4096, 8192→9000} gives 4096, and a map that does not cover 0 gives 0.
uint64_t prefixEnd(const Ranges &ranges) {
    return !ranges.empty() && ranges.begin()->first == 0 ? ranges.begin()->second : 0;
}

// "vol_3.img" -> "vol.img"; "" when the name is not a working name.
std::string finalNameOf(const std::string &working) {
    // The name must end in ".img"; anything shorter or differently suffixed is not a working name.
    const std::string suffix = ".img";
    if (working.size() < suffix.size() ||
        working.compare(working.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "";
    }
    const std::string stem = working.substr(0, working.size() - suffix.size());
    // rfind takes the last underscore, so "a_b_7.img" gives "a_b.img". "vol.img" (no underscore),
    // "vol_.img" (no digits) and "vol_x1.img" all give "".
    const size_t underscore = stem.rfind('_');
    if (underscore == std::string::npos || underscore + 1 == stem.size() ||
        stem.find_first_not_of("0123456789", underscore + 1) != std::string::npos) {
        return "";
    }
    return stem.substr(0, underscore) + suffix;
}

// Builds a one-member map such as {"done": true}, the shape of every finish, ack and done reply
// here.
PObject mapOf(const std::string &key, bool value) {
    PObject map;
    map[key] = value;
    return map;
}

} // namespace

// One image: a descriptor to its file plus two range maps. extents covers everything on file,
// copies from another image included; received covers only stream writes (own true), which
// resumeInfo reports. partitions is filled only when the image becomes a committed final image.
struct ImageStore::Image {
    int fd = -1;
    Ranges extents;  // where data was written (or copied from the base)
    Ranges received; // where this image's own writes landed
    std::map<std::string, int> partitions;

    // newImage unlinks the path at once, so this descriptor is the only handle on the file and
    // closing it frees the storage.
    ~Image() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // pwrite may write fewer bytes than asked, so it loops until all are on file and throws on a
    // zero or negative count. Ranges are recorded only after the whole length is written.
    void write(uint64_t offset, const char *bytes, uint64_t length, bool own) {
        uint64_t done = 0;
        while (done < length) {
            const ssize_t put =
                ::pwrite(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
            if (put <= 0) {
                throw std::runtime_error("image store: write failed");
            }
            done += static_cast<uint64_t>(put);
        }
        addRange(extents, offset, offset + length);
        if (own) {
            addRange(received, offset, offset + length);
        }
    }

    // Always returns exactly `length` bytes: the string starts zero-filled, so anything past the
    // file's end stays zero, and sparse holes read back as zeros.
    std::string read(uint64_t offset, uint64_t length) const {
        std::string out(length, '\0');
        uint64_t done = 0;
        while (done < length) {
            const ssize_t got =
                ::pread(fd, &out[done], length - done, static_cast<off_t>(offset + done));
            if (got <= 0) {
                break; // past the file's end: a hole
            }
            done += static_cast<uint64_t>(got);
        }
        return out;
    }

    // Lays the extents of `other` over this image. The kernel copies between
    // the files where it can: an incremental's base is the whole previous
    // image, and taking it through memory cost the double seconds a GiB
    // under its lock, which the daemon saw as a slow server.
    void overlay(const Image &other) {
        // Each extent of `other` is copied to the same offset. Data of this image outside those
        // extents stays as it was, which is what lets an overlay replace only what the final flush
        // wrote.
        for (const auto &range : other.extents) {
            copyRange(other, range.first, range.second - range.first);
            addRange(extents, range.first, range.second);
        }
    }

    void copyRange(const Image &other, uint64_t offset, uint64_t length) {
        uint64_t done = 0;
        while (done < length) {
            // from and to are rebuilt from `done` on each pass, so a short copy resumes at the
            // first byte not yet copied.
            loff_t from = static_cast<loff_t>(offset + done);
            loff_t to = from;
            const ssize_t put = ::copy_file_range(other.fd, &from, fd, &to, length - done, 0);
            // An unsupported in-kernel copy, reported on the very first call, leaves done at 0 and
            // hands the whole range to the buffered loop below. The same errors after partial
            // progress, or any other error, throw.
            if (put < 0 && done == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                break;
            }
            if (put < 0) {
                throw std::runtime_error("image store: copy failed");
            }
            if (put == 0) {
                // Past the other file's end: the zeros are written below.
                break;
            }
            done += static_cast<uint64_t>(put);
        }
        // A file system without in-kernel copies, or what lies past the other
        // file's end (zeros): a piece at a time.
        const uint64_t piece = 8u << 20;
        // The buffered path copies at most 8 MiB per step with own false, so received is
        // untouched. read's zero fill supplies zeros past other's end, and write records the range
        // in extents.
        for (; done < length; done += std::min(piece, length - done)) {
            const std::string bytes = other.read(offset + done, std::min(piece, length - done));
            write(offset + done, bytes.data(), bytes.size(), false);
        }
    }
};

ImageStore::ImageStore() = default;
ImageStore::~ImageStore() = default;

// A string "action" marks a session request; stream writes and reads carry a numeric action, so
// the string test tells them apart. Otherwise the message belongs to the stream if typed send or
// recv, or if it carries alive, checkpoint or cancel.
bool ImageStore::isStreamMessage(const PObject &message) {
    if (!message.isMap() || message["action"].isString()) {
        return false;
    }
    const std::string type = message["type"].asString();
    return type == "send" || type == "recv" || message.hasMember("alive") ||
           message.hasMember("checkpoint") || message.hasMember("cancel");
}

bool ImageStore::handle(size_t link, const PObject &message,
                        const std::function<bool(const PObject &)> &send) {
    // One message at a time. While a hold is on, the caller sleeps on m_released, counted in
    // m_waiting; wait gives up the mutex meanwhile, so release and the queries still run.
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_holding) {
        ++m_waiting;
        m_released.wait(lock, [this] { return !m_holding; });
        --m_waiting;
    }
    const bool kept = handleLocked(link, message, send);
    // handleLocked counts m_holdAfterWrites down per write. When a message brings it to 0, that
    // message is finished and the hold starts for the ones after it; -1 disarms it so it acts
    // once. Example: holdAfterWrites(2) lets two writes through and stalls the next message.
    if (m_holdAfterWrites == 0) {
        m_holdAfterWrites = -1;
        m_holding = true;
    }
    return kept;
}

void ImageStore::linkClosed(size_t link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the link that owns the queue discards its queued and late replies; closing any other
    // link leaves them.
    if (link == m_queueLink) {
        m_queue.clear();
        m_late.clear();
    }
}

bool ImageStore::handleLocked(size_t link, const PObject &message,
                              const std::function<bool(const PObject &)> &send) {
    // At 0 this message is dropped unlogged and unhandled, counted as a drop, and the fault
    // disarms with -1. A positive count falls by one per message, so dropAfterMessages(2) passes
    // two messages and drops the third.
    if (m_dropAfter == 0) {
        m_dropAfter = -1;
        ++m_drops;
        return false;
    }
    if (m_dropAfter > 0) {
        --m_dropAfter;
    }
    // Only writes (send with action 1) count for dropAfterWrites; the dropped write is neither
    // logged nor stored.
    if (message["type"].asString() == "send" && message["action"].asUInt64() == 1 &&
        m_dropAfterWrites >= 0) {
        if (m_dropAfterWrites == 0) {
            m_dropAfterWrites = -1;
            ++m_drops;
            return false;
        }
        --m_dropAfterWrites;
    }
    // Queued replies belong to one link: a message from another link discards them, though late
    // confirmations in m_late stay.
    if (link != m_queueLink) {
        m_queue.clear();
        m_queueLink = link;
    }
    // Logged with the buffer's size in its place, never a copy of its bytes:
    // copying each write's body cost the double as much as storing it.
    PObject logged;
    for (const auto &entry : message.asMap()) {
        if (entry.first == "buffer") {
            logged["buffer"] = static_cast<unsigned long long>(entry.second.asBuffer().size);
        } else {
            logged[entry.first] = entry.second;
        }
    }
    m_messages.push_back(logged);

    // recv pulls replies, send is a read or a write, alive only keeps the link, and anything else
    // runs as a command.
    const std::string type = message["type"].asString();
    if (type == "recv") {
        return pull(send);
    }
    if (type == "send") {
        data(message);
        if (message["action"].asUInt64() == 1 && m_holdAfterWrites > 0) {
            --m_holdAfterWrites;
        }
        return true;
    }
    if (message.hasMember("alive")) {
        return true;
    }
    // A message without "checkpoint" is taken as "cancel".
    const std::string name = message.hasMember("checkpoint") ? "checkpoint" : "cancel";
    // The link drops before command runs, so nothing is carried out or recorded in m_done, and a
    // resend runs it afresh.
    if (m_dropMidCommand) {
        m_dropMidCommand = false;
        ++m_drops;
        return false;
    }
    command(name, message);
    return true;
}

// A pull's answer, in order: due keep-alives, one stray keep-alive, then either a lone done, or
// the queued replies (with ack_finish when nothing is pending) and a closing done. A false from
// send stops at once and closes the link.
bool ImageStore::pull(const std::function<bool(const PObject &)> &send) {
    ++m_pulls;
    // Keep-alives go out only while a late confirmation waits. m_nextKeepAlive moves one interval
    // per keep-alive, so with a 1 s interval, next due at 10 s and a pull at 12.5 s, three are
    // sent and the next falls due at 13 s.
    if (!m_late.empty()) {
        const auto now = macsim::steadyNow();
        if (m_keepAliveEvery.count() > 0) {
            PObject keepAlive;
            keepAlive["type"] = "keep_alive";
            while (m_nextKeepAlive <= now) {
                if (!send(keepAlive)) {
                    return false;
                }
                ++m_keepAlivesSent;
                m_nextKeepAlive += m_keepAliveEvery;
            }
        }
        // Confirmations whose time has come join the queue in arrival order and go out in this
        // same pull.
        for (auto late = m_late.begin(); late != m_late.end();) {
            if (late->due <= now) {
                m_queue.push_back(late->reply);
                late = m_late.erase(late);
            } else {
                ++late;
            }
        }
    }
    if (m_strayKeepAlive > 0) {
        --m_strayKeepAlive;
        PObject keepAlive;
        keepAlive["type"] = "keep_alive";
        if (!send(keepAlive)) {
            return false;
        }
    }
    // The queue is left in place, so what it holds goes out on a later pull.
    if (m_emptyDones > 0) {
        --m_emptyDones;
        return send(mapOf("done", true));
    }
    std::vector<PObject> replies;
    // The swap empties m_queue before sending, so each reply goes out at most once, even when a
    // send fails midway.
    replies.swap(m_queue);
    // ack_finish is added only when nothing is queued and no confirmation waits. neverAcknowledge
    // suppresses it while on, omitAckFinish for a count of pulls, and each failNext("ack") turns
    // one into false.
    if (replies.empty() && m_late.empty()) {
        // Nothing else to say: the writes so far are acknowledged.
        if (m_neverAck) {
        } else if (m_omitAck > 0) {
            --m_omitAck;
        } else {
            bool ok = true;
            auto failing = m_failNext.find("ack");
            if (failing != m_failNext.end() && failing->second > 0) {
                --failing->second;
                ok = false;
            }
            replies.push_back(mapOf("ack_finish", ok));
        }
    }
    // Only the first reply is sent and its result ignored; the rest are lost with no closing done,
    // and the link closes.
    if (m_dropMidPull) {
        m_dropMidPull = false;
        if (!replies.empty()) {
            send(replies.front());
        }
        ++m_drops;
        return false;
    }
    for (const PObject &reply : replies) {
        if (!send(reply)) {
            return false;
        }
    }
    return send(mapOf("done", true));
}

void ImageStore::checkSeq(const PObject &message) {
    // Streams are keyed by the working image: the base when one is given, else image_name, so a
    // final flush over "vol_3.img" shares that image's numbering.
    const uint64_t seq = message["seq_id"].asUInt64();
    const std::string base = message["base_image_name"].asString();
    const std::string working = base.empty() ? message["image_name"].asString() : base;
    // The signature covers action, names, offset, length and buffer size, not the payload bytes.
    const std::string signature = std::to_string(message["action"].asUInt64()) + "|" +
                                  message["image_name"].asString() + "|" + base + "|" +
                                  std::to_string(message["offset"].asUInt64()) + "|" +
                                  std::to_string(message["length"].asUInt64()) + "|" +
                                  std::to_string(message["buffer"].asBuffer().size);
    auto found = m_seqStreams.find(working);
    // A seq_id above the last one opens a new step and records its signature. An equal or lower
    // one must match what that seq_id numbered before: a resend of seq 5, a 4096-byte write at 0,
    // passes, while seq 5 at offset 4096, or a seq_id never seen, is a violation.
    if (found == m_seqStreams.end() || seq > found->second.last) {
        SeqStream &stream = m_seqStreams[working];
        stream.last = seq;
        stream.seen[seq] = signature;
        return;
    }
    const SeqStream &stream = found->second;
    auto seen = stream.seen.find(seq);
    if (seen == stream.seen.end() || seen->second != signature) {
        violation("seq_id " + std::to_string(seq) + " after " + std::to_string(stream.last) +
                  " in the stream of " + working + " is not a resend of the same request");
    }
}

void ImageStore::data(const PObject &message) {
    checkSeq(message);
    const std::string name = message["image_name"].asString();
    const std::string base = message["base_image_name"].asString();
    const uint64_t offset = message["offset"].asUInt64();
    const uint64_t length = message["length"].asUInt64();
    // Comparing length with the room left avoids overflowing offset + length. With a size class of
    // 100, offset 90 and length 20 fail because 20 > 10. A rejected request gets no reply.
    if (offset > m_sizeClass || length > m_sizeClass - offset) {
        violation("range " + std::to_string(offset) + "+" + std::to_string(length) +
                  " outside the size class of " + name);
        return;
    }
    const std::string key = name + "|" + base;
    if (length > kMaxRead) {
        violation("request of " + std::to_string(length) + " bytes");
        return;
    }
    // Read: zeros unless an image exists. With a base, the working (or committed) image comes
    // first, then the overlay's extents, clipped to the request, replace their bytes. Example: a
    // read of 0+8192 over an overlay extent 4096→6000 copies 1904 bytes to position 4096.
    if (message["action"].asUInt64() == 0) {
        std::string bytes(length, '\0');
        if (Image *image = imageFor(name, base, false)) {
            bytes = image->read(offset, length);
            if (!base.empty()) {
                auto overlay = m_overlays.find(key);
                if (overlay != m_overlays.end()) {
                    for (const auto &range : overlay->second->extents) {
                        const uint64_t from = std::max(range.first, offset);
                        const uint64_t to = std::min(range.second, offset + length);
                        if (from < to) {
                            const std::string part = overlay->second->read(from, to - from);
                            bytes.replace(from - offset, part.size(), part);
                        }
                    }
                }
            }
        }
        PObject reply;
        reply["action"] = static_cast<unsigned long long>(0);
        reply["seq_id"] = message["seq_id"].asUInt64();
        reply["offset"] = static_cast<unsigned long long>(offset);
        reply["length"] = static_cast<unsigned long long>(length);
        if (m_omitBuffer) {
            m_omitBuffer = false;
        } else {
            PObject::buffer_type buffer;
            // Lengths above kMaxRead were rejected earlier, so the size fits the unsigned count.
            buffer.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
            reply["buffer"] = buffer;
        }
        m_queue.push_back(reply);
        return;
    }

    // A write is refused once "commit|name|base" is in m_done: "name|" after a working checkpoint,
    // "name|base" after a final one. A base-less write to a name already held as a final image is
    // refused too.
    if (m_done.count("commit|" + key) != 0 || (base.empty() && m_final.count(name) != 0)) {
        violation("write to " + key + " after its commit");
        return;
    }
    const PObject::buffer_type &buffer = message["buffer"].asBuffer();
    const char *bytes = buffer.data;
    std::unique_ptr<char[]> plain;
    // The buffer is decompressed into a fresh block of `length` bytes, at least 1 so the
    // allocation is never empty. It must yield exactly `length` bytes.
    if (message["compressed"].asUInt64() != 0) {
        plain.reset(new char[length == 0 ? 1 : length]);
        const int got = LZ4_decompress_safe(buffer.data, plain.get(), static_cast<int>(buffer.size),
                                            static_cast<int>(length));
        if (got < 0 || static_cast<uint64_t>(got) != length) {
            violation("LZ4 block of " + key + " at " + std::to_string(offset) +
                      " does not give \"length\" bytes");
            return;
        }
        bytes = plain.get();
    } else if (buffer.size != length) {
        violation("buffer of " + key + " at " + std::to_string(offset) + " holds " +
                  std::to_string(buffer.size) + " bytes, not \"length\"");
        return;
    }
    // Base-less writes go to the working image, which may be created and seeded here; writes with
    // a base go to the overlay "name|base".
    Image *image = base.empty() ? &workingImage(name) : imageFor(name, base, true);
    image->write(offset, bytes, length, true);
}

// Finds or creates the working image. A new one is seeded from the committed final image of its
// final name when that name's reference is nonzero: "vol_3.img" with reference 7 and a committed
// "vol.img" starts with vol.img's extents, and with reference 0 it starts as zeros. Seeded bytes
// count in extents, not in received.
ImageStore::Image &ImageStore::workingImage(const std::string &name) {
    auto found = m_working.find(name);
    if (found != m_working.end()) {
        return *found->second;
    }
    std::unique_ptr<Image> image = newImage();
    const std::string finalName = finalNameOf(name);
    auto reference = m_references.find(finalName);
    auto previous = m_final.find(finalName);
    if (reference != m_references.end() && reference->second != 0 && previous != m_final.end()) {
        image->overlay(*previous->second);
    }
    Image &made = *image;
    m_working[name] = std::move(image);
    return made;
}

ImageStore::Image *ImageStore::imageFor(const std::string &name, const std::string &base,
                                        bool create) {
    if (base.empty()) {
        return &workingImage(name);
    }
    // Reads never create: the working image named by the base, else the committed final image of
    // `name`, else null, which the caller answers with zeros.
    if (!create) {
        // A read over the final image: the working image below the overlay,
        // or the committed image once the overlay is part of it.
        auto working = m_working.find(base);
        if (working != m_working.end()) {
            return working->second.get();
        }
        auto committed = m_final.find(name);
        return committed != m_final.end() ? committed->second.get() : nullptr;
    }
    // An overlay is created on the first write of a final flush and lives until its final
    // checkpoint or a cancel of its working image.
    std::unique_ptr<Image> &overlay = m_overlays[name + "|" + base];
    if (!overlay) {
        overlay = newImage();
    }
    return overlay.get();
}

// The counter gives each file its own name in the store's directory. The path is unlinked right
// after opening, so the file lasts only as long as the Image. If the file cannot be created, this
// throws.
std::unique_ptr<ImageStore::Image> ImageStore::newImage() {
    auto image = std::make_unique<Image>();
    const std::string path = m_dir.file("image-" + std::to_string(++m_fileCounter));
    image->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (image->fd < 0) {
        throw std::runtime_error("image store: cannot create " + path);
    }
    ::unlink(path.c_str());
    return image;
}

void ImageStore::command(const std::string &name, const PObject &message) {
    const std::string image = message["image_name"].asString();
    const std::string base = message["base_image_name"].asString();
    const std::string finishKey = name + "_finish";
    auto failing = m_failNext.find(name);
    // failNext answers false without changing state or recording the key, so a retried command
    // runs for real.
    if (failing != m_failNext.end() && failing->second > 0) {
        --failing->second;
        m_queue.push_back(mapOf(finishKey, false));
        return;
    }
    const std::string key = name + "|" + image + "|" + base;
    // A command already carried out is answered true again without being repeated.
    if (m_done.count(key) != 0) {
        // The same command again after a lost link: it was carried out.
        m_queue.push_back(mapOf(finishKey, true));
        return;
    }
    // Cancel forgets the working image, its seq stream and every overlay whose key ends in
    // "|image", meaning each final flush over it. Committed final images stay.
    if (name == "cancel") {
        m_working.erase(image);
        m_seqStreams.erase(image);
        for (auto overlay = m_overlays.begin(); overlay != m_overlays.end();) {
            const std::string suffix = "|" + image;
            const std::string &k = overlay->first;
            if (k.size() > suffix.size() &&
                k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0) {
                overlay = m_overlays.erase(overlay);
            } else {
                ++overlay;
            }
        }
    } else if (base.empty()) {
        // A checkpoint without a base commits the working image, creating it if it was never
        // written, so an empty image can be committed. The commit key then blocks further writes
        // to it.
        workingImage(image);
        m_done["commit|" + image + "|"] = true;
    } else {
        // A final checkpoint before its working image's commit is recorded as a violation, but it
        // is still carried out.
        if (m_done.count("commit|" + base + "|") == 0) {
            violation("final checkpoint of " + image + " before its working image " + base +
                      " was committed");
        }
        // The working image's file becomes the final image, or an empty one if none exists; the
        // overlay is then laid over it and discarded.
        std::unique_ptr<Image> committed;
        auto working = m_working.find(base);
        if (working != m_working.end()) {
            committed = std::move(working->second);
            m_working.erase(working);
        } else {
            committed = newImage();
        }
        auto overlay = m_overlays.find(image + "|" + base);
        if (overlay != m_overlays.end()) {
            committed->overlay(*overlay->second);
            m_overlays.erase(overlay);
        }
        // The partition map is replaced from the message, not merged.
        committed->partitions.clear();
        for (const auto &entry : message["target_partition_map"].asMap()) {
            committed->partitions[entry.first] = static_cast<int>(entry.second.asInt64());
        }
        // A committed final image of the same name is replaced.
        m_final[image] = std::move(committed);
        m_done["commit|" + image + "|" + base] = true;
        // Each final name is listed once per task, in order of first commit.
        if (std::find(m_committedForTask.begin(), m_committedForTask.end(), image) ==
            m_committedForTask.end()) {
            m_committedForTask.push_back(image);
        }
        // The hold starts after this commit. handle checks m_holding before the next message, so
        // the checkpoint_finish reply stays queued until release and a pull.
        if (m_holdAfterCommit) {
            m_holdAfterCommit = false;
            m_holding = true;
        }
    }
    m_done[key] = true;
    // m_done is already set, so a resend during the wait is confirmed at once. Only the first
    // waiting confirmation starts the keep-alive schedule, one interval from now; later ones do
    // not reset it.
    if (name == "checkpoint" && m_confirmAfter.count() > 0) {
        const auto now = macsim::steadyNow();
        if (m_late.empty()) {
            m_nextKeepAlive = now + m_keepAliveEvery;
        }
        m_late.push_back(LateReply{now + m_confirmAfter, mapOf(finishKey, true)});
        return;
    }
    m_queue.push_back(mapOf(finishKey, true));
}

void ImageStore::violation(const std::string &what) {
    m_violations.push_back(what);
}

void ImageStore::dropAfterMessages(size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropAfter = static_cast<long long>(count);
}

void ImageStore::dropAfterWrites(size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropAfterWrites = static_cast<long long>(count);
}

// A count of 0 holds at once; otherwise handleLocked counts writes down to 0.
void ImageStore::holdAfterWrites(size_t count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdAfterWrites = static_cast<long long>(count);
    m_holding = count == 0;
}

void ImageStore::holdAfterCommit() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdAfterCommit = true;
}

bool ImageStore::holding() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_holding;
}

size_t ImageStore::waitingOnHold() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

// Pending hold triggers are disarmed with the hold, so a waiter that wakes does not start a new
// hold at once. Waking happens after the lock is let go.
void ImageStore::release() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_holding = false;
        m_holdAfterWrites = -1;
        m_holdAfterCommit = false;
    }
    m_released.notify_all();
}

void ImageStore::dropMidPull() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropMidPull = true;
}

void ImageStore::dropMidCommand() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dropMidCommand = true;
}

void ImageStore::emptyDones(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_emptyDones = count;
}

// Failures accumulate: two calls make the next two results of `name` false.
void ImageStore::failNext(const std::string &name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_failNext[name];
}

void ImageStore::omitBuffer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_omitBuffer = true;
}

void ImageStore::omitAckFinish(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_omitAck = count;
}

void ImageStore::strayKeepAlive(unsigned count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strayKeepAlive = count;
}

void ImageStore::neverAcknowledge(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_neverAck = on;
}

void ImageStore::confirmCheckpointsLate(std::chrono::nanoseconds after,
                                        std::chrono::nanoseconds keepAliveEvery) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_confirmAfter = after;
    m_keepAliveEvery = keepAliveEvery;
}

size_t ImageStore::keepAlivesSent() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keepAlivesSent;
}

void ImageStore::setReference(const std::string &finalName, uint64_t reference) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_references[finalName] = reference;
}

// Forgets the working images, seq streams and m_done keys of every working image whose final name
// is finalName. Committed final images and overlays stay.
void ImageStore::startVersion(const std::string &finalName, uint64_t reference) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_references[finalName] = reference;
    const auto ofImage = [&](const std::string &working) {
        return finalNameOf(working) == finalName;
    };
    for (auto it = m_working.begin(); it != m_working.end();) {
        it = ofImage(it->first) ? m_working.erase(it) : std::next(it);
    }
    for (auto it = m_seqStreams.begin(); it != m_seqStreams.end();) {
        it = ofImage(it->first) ? m_seqStreams.erase(it) : std::next(it);
    }
    // Example: "commit|vol.img|vol_3.img" has image "vol.img", which is no working name, but its
    // base maps to "vol.img". The key is erased, so the new version may flush and commit "vol.img"
    // over a new "vol_3.img" again.
    for (auto it = m_done.begin(); it != m_done.end();) {
        // Keys are command "|" image "|" base.
        const std::string &key = it->first;
        const size_t first = key.find('|');
        const size_t second = key.find('|', first + 1);
        const std::string image = key.substr(first + 1, second - first - 1);
        const std::string base = key.substr(second + 1);
        it = ofImage(image) || ofImage(base) ? m_done.erase(it) : std::next(it);
    }
}

void ImageStore::uploadStarts(uint64_t runningTaskId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The same task id again keeps its list, so a resumed upload still reports what it committed
    // before.
    if (runningTaskId != m_uploadingTask) {
        m_uploadingTask = runningTaskId;
        m_committedForTask.clear();
    }
}

uint64_t ImageStore::uploadingTask() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploadingTask;
}

std::vector<std::string> ImageStore::committedFor(uint64_t runningTaskId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return runningTaskId == m_uploadingTask ? m_committedForTask : std::vector<std::string>();
}

void ImageStore::setSizeClass(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sizeClass = bytes;
}

// Builds a JSON object by hand with one member per working image. "current" and "transfer_current"
// are both the prefix end of received, as a decimal string. Example: own writes 0→8192 and
// 16384→20480 give "8192"; seeded bytes never count.
std::string ImageStore::resumeInfo() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string text = "{";
    for (const auto &working : m_working) {
        const std::string current = std::to_string(prefixEnd(working.second->received));
        if (text.size() > 1) {
            text += ",";
        }
        text += "\"" + working.first + "\":{\"current\":\"" + current +
                "\",\"transfer_current\":\"" + current + "\"}";
    }
    return text + "}";
}

bool ImageStore::committed(const std::string &finalName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_final.count(finalName) != 0;
}

std::string ImageStore::read(const std::string &finalName, uint64_t offset, uint64_t length) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_final.find(finalName);
    // A final image not yet committed reads as `length` zeros.
    return found == m_final.end() ? std::string(length, '\0') : found->second->read(offset, length);
}

ImageStore::Extents ImageStore::extents(const std::string &finalName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Extents out;
    auto found = m_final.find(finalName);
    if (found != m_final.end()) {
        for (const auto &range : found->second->extents) {
            out.emplace_back(range.first, range.second - range.first);
        }
    }
    return out;
}

// extents takes the lock itself, so this method takes none of its own.
PObject ImageStore::usedBitmapIntervalList(const std::string &finalName) const {
    PObject list;
    list.asArray();
    for (const auto &extent : extents(finalName)) {
        PObject entry;
        entry["offset"] = static_cast<unsigned long long>(extent.first);
        entry["length"] = static_cast<unsigned long long>(extent.second);
        list.asArray().push_back(entry);
    }
    return list;
}

std::map<std::string, int> ImageStore::partitionMap(const std::string &finalName) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_final.find(finalName);
    return found == m_final.end() ? std::map<std::string, int>() : found->second->partitions;
}

std::vector<PObject> ImageStore::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

size_t ImageStore::pulls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pulls;
}

size_t ImageStore::drops() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_drops;
}

std::vector<std::string> ImageStore::violations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

} // namespace vanetest
