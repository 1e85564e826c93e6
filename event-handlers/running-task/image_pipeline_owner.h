#pragma once

#include "platform/mac/pipeline_status.h"

#include <cstdint>
#include <map>
#include <string>

class PObject;
class SnapshotInfo;

namespace DedupEngine {
namespace API {
class StreamHelper;
}
} // namespace DedupEngine

// What the stages of one image's pipeline need of the object that runs the
// image: where they report their outcome, how the asr run went, and who keeps
// the image's stream. The process-wide backup controller is the one owner in
// the daemon; tests stand in for it. It outlives the pipeline.
class ImagePipelineOwner {
public:
    virtual ~ImagePipelineOwner() = default;

    // An error status is never overwritten; only the first reason counts.
    virtual void setPipelineStatus(int status) = 0;
    virtual int getPipelineStatus() = 0;
    virtual void setErrorReason(int reason) = 0;
    // The asr run of the image: 0 none, 1 running, 2 failed, 3 finished,
    // 4 failed and rolled back.
    virtual int getBackupStatus() = 0;

    // The owner keeps the stream and frees it.
    virtual DedupEngine::API::StreamHelper *getStream() = 0;
    virtual void setStream(DedupEngine::API::StreamHelper *stream) = 0;

    virtual SnapshotInfo getSnapshotInfo() = 0;
    // The image is to be backed up in full (its server image has no base).
    virtual bool isFullBackupImage(const std::string &imageName) = 0;
    virtual std::map<std::string, int> getTargetPartitionMap() = 0;
    virtual void getBackupProgress(PObject &progress) = 0;
    virtual void setDisconnected(bool disconnected) = 0;
    // Image bytes of every write the stream sends.
    virtual void increaseImageTransferByte(uint64_t bytes) = 0;
};
