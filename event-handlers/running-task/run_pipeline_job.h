#pragma once

#include "event-handlers/running-task/job.h"
#include "lib/connection/connection.h"

#include <cstdint>
#include <functional>
#include <string>

struct APFSContainer;
struct APFSVolumeGroup;
struct BitmapInfo;
struct VolumeInfo;
class ProtocolClient;
class SnapshotInfo;

namespace DedupEngine {
namespace API {
class StreamHelper;
}
} // namespace DedupEngine

// What the image steps use of the process-wide backup controller. The daemon
// binds it once (backupControllerLink() starts bound); a test may bind its own
// and must put the previous binding back.
struct BackupControllerLink {
    // The controller runs an image (a pipeline kept from an earlier run).
    std::function<bool()> isRunning;
    // The set of image names to back up in full: membership and adding.
    std::function<bool(const std::string &)> isInFullBackupSet;
    std::function<void(const std::string &)> addToFullBackupSet;
    // Takes ownership of the image's stream.
    std::function<void(DedupEngine::API::StreamHelper *)> setStream;
    std::function<void(bool)> setDisconnected;
    // Image bytes of a write the image's stream has sent.
    std::function<void(uint64_t)> increaseImageTransferByte;
};
BackupControllerLink &backupControllerLink();

// The step of a backup chain that moves the data of the snapshot's images.
class RunPipelineJob : public Job {
public:
    explicit RunPipelineJob(Job *next) : Job(next) {}
    JobResponse handle(BackupContext *context) override;

    // ---- the images ----
    // One image: 0 done, -1 failed or stopped, -2 paused (kept by the
    // controller for a later resume), above 0 its copy asks for another try.
    int backupImage(APFSContainer const &container, std::string const &identifier,
                    BackupContext *ctx);
    // Starts or resumes the controller's work on the image and supervises it.
    int runKextWithPipeline(APFSContainer const &container, std::string const &imageName, int seq,
                            BackupContext *ctx, bool cbt);

    // ---- the messages of the upload link ----
    // What sendInitProtocol returns when the server answered with a refusal.
    static constexpr int kStartRefused = -2;
    // 0, kStartRefused, or -1 when the link failed. `resuming`: the start of
    // a link that takes over a paused image of this run.
    int sendInitProtocol(BackupContext *ctx, ProtocolClient *client, Connection::ChannelStat &slot,
                         bool resuming = false);
    // The image's stream lost the upload link: a new link, started as a
    // resume, is handed to the paused pipeline. False when none could be
    // had; the image is then paused for a later run.
    bool reopenUploadLink(BackupContext *ctx);
    int sendCloseProtocol(ProtocolClient *client, Connection::ChannelStat &slot);
    int updateProgress(BackupContext *ctx);
    // Cancels an image upload an interrupted earlier run left on the server.
    int sendCancelRequest(BackupContext *ctx, std::string const &imageName);

    // Reads the cache volume's mount path from the system settings: 0, or -1
    // (logged) when it cannot be read or is empty.
    int loadCacheMountPath();
    const std::string &cacheMountPath() const { return m_cache_mount_path; }

    // ---- the layout template ----
    // Makes sure every replay file exists, unpacking the shipped archive once.
    int prepareTemplate();
    // Replays the layout of the container's disk size into the server image of
    // that name; the stream it opens stays with the controller. 0 or -1.
    int replayTemplate(APFSContainer const &container, std::string const &imageName, int seq,
                       BackupContext *ctx);
    // The same into the image's cache files, for a backup into the local
    // cache. 0 or -1 (the context's status says why).
    int replayTemplateIntoCache(APFSContainer const &container, std::string const &imageName,
                                BackupContext *ctx);

    // ---- the used-block bitmap ----
    // Sizes and zeroes the bitmap; for an incremental image fills it from the
    // server's used extents of the base image, keeping the upload link alive
    // meanwhile. 0 or -1 (the context's status says why).
    int getDeviceUsedBitmap(bool cbt, BackupContext *ctx, std::string const &imageName,
                            APFSContainer const &container, BitmapInfo &bitmap);

    // ---- incremental base checks and cache folders ----
    int prepareForceFullBackupList(BackupContext *ctx);
    bool checkCacheBase(APFSContainer const &container, std::string const &identifier,
                        SnapshotInfo const &base);
    bool checkVolumeGroupBase(APFSVolumeGroup const &base, APFSContainer const &container,
                              APFSVolumeGroup &current);
    bool checkVolumeBase(VolumeInfo const &base, APFSContainer const &container,
                         VolumeInfo const &current);
    bool checkCurrentSnapshot(APFSContainer const &container, std::string const &identifier);
    int renameDataVolumeSnapshot(APFSContainer const &container, APFSVolumeGroup const &group);
    int prepareCacheFolder(std::string const &imageBase, SnapshotInfo const &current, bool forced,
                           bool &cloned);
    int updateCacheDB(std::string const &imageBase, unsigned long long snapshotId);

private:
    std::string m_cache_mount_path;
    // The run's upload link while it is open (none for a backup into the
    // local cache).
    Connection *m_uploadConnection = nullptr;
    ProtocolClient *m_uploadClient = nullptr;
    Connection::ChannelStat *m_uploadSlot = nullptr;
};
