// The used-block bitmap of an image, from the base image's used extents on
// the server.
#include "event-handlers/running-task/run_pipeline_job.h"

#include "connection/server_requester.h"
#include "core/lib/log/logger.h"
#include "kext/io_connect.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pobject.h"
#include "macsim/clock.h"
#include "platform/bitmap/bitmap_utils.h"
#include "platform/mac/disk_command_utils.h"
#include "system-db/backup_context.h"

#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#undef VANE_LOG_SOURCE
// All log lines from this file are tagged with this source name, shared with the other backup job
// files.
#define VANE_LOG_SOURCE "backup-job-mac"

namespace {

// Bytes reserved at the start of the bitmap buffer ahead of the bits; the bit array begins at this
// offset.
constexpr uint64_t kBitmapHeaderEnd = 4108;
// Disks above this size (the 2048 class) count one bit per 16 KiB.
constexpr uint64_t kSmallBlockDiskLimit = 2638183661568ULL;
// Bytes that each bitmap bit covers on disks at or below kSmallBlockDiskLimit.
constexpr uint64_t kSmallBlock = 4096;
// Bytes that each bit covers on disks above kSmallBlockDiskLimit.
constexpr uint64_t kLargeBlock = 16384;
// Seconds given to the single used-bitmap request to the server.
constexpr int kRequestTimeoutSeconds = 60;
// Send timeout, in seconds, for each alive message.
constexpr int kAliveSendTimeoutSeconds = 90;
// Pause between alive messages; it passes through macsim::scaled before each wait.
constexpr std::chrono::seconds kAlivePeriod{1};

// Keeps the upload link open while a long request runs on another link: one
// {"alive": true} at once, then one a second, until stopped.
class BitmapKeepAlive {
public:
    // The loop starts at once on its own thread. The context must outlive this object, since each
    // round reads the client and the channel from it.
    explicit BitmapKeepAlive(BackupContext *context) : m_context(context) {
        try {
            // With std::launch::async, std::async throws std::system_error when no thread can be
            // started.
            m_task = std::async(std::launch::async, [this] { run(); });
        } catch (const std::system_error &) {
            // No thread to be had: the task runs at the stop and sends nothing.
            m_task = std::async(std::launch::deferred, [this] { run(); });
        }
    }
    // Stopping in the destructor means leaving the scope of a keep-alive always waits until its
    // loop has ended.
    ~BitmapKeepAlive() { stop(); }
    // The task captures this, so the object must stay where it was built; copying is disabled.
    BitmapKeepAlive(const BitmapKeepAlive &) = delete;
    BitmapKeepAlive &operator=(const BitmapKeepAlive &) = delete;

    // Returns once the task has ended.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The flag is set under the mutex so the wait predicate in run cannot miss it between
            // its check and its wait.
            m_stop = true;
        }
        m_wake.notify_all();
        // A deferred task runs here on the caller's thread; m_stop is already true, so its loop
        // never sends. A second stop, such as the one from the destructor, returns at once because
        // the task has already ended.
        if (m_task.valid()) {
            m_task.wait();
        }
    }

private:
    // The first alive is sent before any wait, then one per period. The loop ends early, with a
    // log line, when there is no client or a send fails; nothing tells the request running on the
    // other link.
    void run() {
        PObject alive;
        alive["alive"] = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            // The lock is dropped during the send so stop() can set the flag without waiting out a
            // send of up to 90 seconds.
            lock.unlock();
            ProtocolClient *client = m_context->getProtocolClient();
            // The client and the channel are read again each round, so a link changed in the
            // context is picked up.
            Connection::ChannelStat slot = m_context->getChannelStat();
            if (client == nullptr ||
                client->SendRequest(slot, alive, kAliveSendTimeoutSeconds, 0) < 0) {
                VANE_LOG(ERROR, kBackupJobComponent, "Alive thread failed");
                return;
            }
            lock.lock();
            // The predicate ends the wait as soon as stop is set and ignores spurious wakeups.
            m_wake.wait_for(lock, macsim::scaled(kAlivePeriod), [this] { return m_stop; });
        }
    }

    BackupContext *m_context;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::future<void> m_task;
};

} // namespace

// Sizes and zeroes the bitmap for the container, then, only when cbt is true, asks the server for
// the image's used extents and sets their bits. Returns 0 or -1; on failure it sets the context
// status to "error" or "disconnected". With cbt false the bitmap stays all zero.
int RunPipelineJob::getDeviceUsedBitmap(bool cbt, BackupContext *ctx, std::string const &imageName,
                                        APFSContainer const &container, BitmapInfo &bitmap) {
    const uint64_t diskSize = containerSizeToDiskSize(container.total_size);
    if (diskSize == 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "no virtual disk fits container '%s'",
                 container.uuid.c_str());
        ctx->setStatus("error");
        return -1;
    }
    // For example, a 1 TiB disk (1099511627776 bytes) is under the limit, so each bit covers 4096
    // bytes. That gives 268435456 bits in 33554432 bytes, and a total of 33558540 bytes with the
    // header.
    const uint64_t bytesPerBit = diskSize > kSmallBlockDiskLimit ? kLargeBlock : kSmallBlock;
    // The division rounds up, so a last group of fewer than 8 blocks still gets its own byte.
    const uint64_t bitmapBytes = (diskSize + 8 * bytesPerBit - 1) / (8 * bytesPerBit);
    const int32_t total = static_cast<int32_t>(kBitmapHeaderEnd + bitmapBytes);
    // The trailing () value-initialises the array, so the header and every bit start at zero,
    // meaning unused.
    bitmap.storage.reset(new char[static_cast<size_t>(total)]());
    // buffer points into memory owned by storage and stays valid only while storage keeps it.
    bitmap.buffer = bitmap.storage.get();
    bitmap.total = static_cast<uint64_t>(total);
    bitmap.bytesPerBit = bytesPerBit;
    if (!cbt) {
        return 0;
    }

    PObject request;
    request["action"] = "get_device_used_bitmap";
    request["running_task_id"] =
        static_cast<unsigned long long>(ctx->getEventInfo().running_task_id);
    request["image_name"] = imageName;
    PObject reply;
    int result = 0;
    {
        // The keep-alive lives only in this block. Its destructor stops it before the reply is
        // read, and it keeps the upload link busy while this request runs.
        BitmapKeepAlive keepAlive(ctx);
        result = requestServer(request, reply, true, kRequestTimeoutSeconds, "");
    }
    if (result < 0) {
        VANE_LOG(ERROR, kBackupJobComponent, "Failed to requestServer");
        ctx->setStatus("disconnected");
        return -1;
    }
    if (reply.hasMember("error")) {
        VANE_LOG(ERROR, kBackupJobComponent, "get bitmap failed (%d: '%s')\n",
                 reply["error"]["code"].asInt32(), reply["error"]["reason"].asString().c_str());
        ctx->setStatus("error");
        return -1;
    }
    const PObject &list = reply["used_bitmap_interval_list"];
    // A null list is accepted as no extents. Every entry is checked before any bit is set, so one
    // bad entry fails the call without leaving a half-marked bitmap.
    bool wellFormed = list.isNull() || list.isArray();
    for (const PObject &extent : list.asArray()) {
        if (!extent.isMap() || !extent["offset"].isInteger() || !extent["length"].isInteger()) {
            wellFormed = false;
        }
    }
    if (!wellFormed) {
        // A bitmap that missed a used block would let that block read as empty.
        VANE_LOG(ERROR, kBackupJobComponent, "mark interval error");
        ctx->setStatus("error");
        return -1;
    }
    // The bits start right after the header.
    char *bits = bitmap.buffer + kBitmapHeaderEnd;
    for (const PObject &extent : list.asArray()) {
        // Each extent gives a byte offset and a byte length; bitmapBytes bounds the bit area
        // handed over.
        markIntervalUsed(static_cast<int>(bytesPerBit), bitmapBytes, bits,
                         extent["offset"].asUInt64(), extent["length"].asUInt64());
    }
    VANE_LOG(INFO, kBackupJobComponent, "get cbt extent from dedup done");
    return 0;
}
