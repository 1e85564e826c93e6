#pragma once

#include "platform/mac/backup_controller.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class BackupContext;
class CacheImageFile;
class ImagePipelineOwner;
struct MergedRequest;

// Last stage of an image's pipeline in a backup into the local cache, in
// place of the stream to the server: writes the merged writes into the
// image's cache files and answers the virtual disk's reads from what this run
// wrote (zeros elsewhere, as on a new image). When the image's copy finished,
// the files are closed and recorded in the backup's snapshot record; any
// other end deletes them.
class BackupMacCacheWriteWorker : public BackupDedupStage {
public:
    BackupMacCacheWriteWorker(ImagePipelineOwner *controller, BackupContext *context);
    ~BackupMacCacheWriteWorker() override;

    void run() override;

    // No server link to leave or rejoin: the disk's writes wait meanwhile.
    void pause() override;
    void unpause(BackupContext *context) override;
    void setDummy() override;

private:
    enum class Served { Next, Stop };

    Served serve(const MergedRequest &merged);
    Served openForDevice(uint32_t device);
    Served serveRead(const MergedRequest &merged);
    // 2 done, 3 error, as the pipeline's status.
    int finish(bool stopped);

    ImagePipelineOwner *m_controller;
    BackupContext *m_context;
    int m_currentDevice = -1;
    std::string m_imageName;
    uint64_t m_imageSize = 0;
    std::shared_ptr<CacheImageFile> m_file;
    std::atomic<bool> m_dummy{false};
};
