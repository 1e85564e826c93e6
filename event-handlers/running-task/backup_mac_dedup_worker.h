#pragma once

#include "lib/connection/connection.h"
#include "platform/mac/backup_controller.h"
#include "system-db/system-db-data.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class BackupContext;
class ImagePipelineOwner;
class ProtocolClient;
struct MergedRequest;

namespace DedupEngine {
namespace API {
class StreamHelper;
}
} // namespace DedupEngine

// Last stage of the image pipeline: writes the merged writes into the
// server image through the image's dedup stream, fetches the reads the local
// cache lacks from it (storing them in the cache and answering the kernel
// extension), keeps the upload link alive, reports statistics, and at the
// end checkpoints, cancels or closes the server image as the asr run ended.
class BackupMacDedupWorker : public BackupDedupStage {
public:
    BackupMacDedupWorker(ImagePipelineOwner *controller, BackupContext *context, int seqNum);
    ~BackupMacDedupWorker() override;

    void run() override;

    // Detach from and re-attach to the server link (from the job's thread).
    void pause() override;
    void unpause(BackupContext *context) override;
    // Closing mode: stream waits end at once, writes are dropped, reads are
    // answered with zeros, so the kernel extension and asr can finish.
    void setDummy() override;

    int alive();
    int sendPerformanceData();
    uint64_t getImageLength(std::string name);

private:
    enum class Served { Next, Stop, Finish };

    Served serve(const MergedRequest &merged);
    Served openForDevice(uint32_t device);
    Served serveWrite(const MergedRequest &merged);
    Served serveRead(const MergedRequest &merged);
    void aliveIfDue();
    void finish(bool stopped);
    void onDisconnect();

    ImagePipelineOwner *m_controller;
    bool m_compress = false;
    int m_seqNum = 0;
    SnapshotInfo m_snapshot;
    uint64_t m_totalRecv = 0;
    uint64_t m_totalSend = 0;
    int m_currentDevice = -1;
    std::string m_imageName;
    uint64_t m_imageSize = 0;
    std::atomic<bool> m_dummy{false};
    DedupEngine::API::StreamHelper *m_stream = nullptr;
    std::mutex m_mutex;
    bool m_paused = false;
    BackupContext *m_context = nullptr;
    ProtocolClient *m_client = nullptr;
    Connection::ChannelStat m_slot;

    int m_endStatus = 3;
    std::chrono::steady_clock::time_point m_lastAlive;
    long long m_lastReport = 0;
};
