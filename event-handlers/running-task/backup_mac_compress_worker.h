#pragma once

#include "pipeline/std/pipeline_worker.h"

class ImagePipelineOwner;

// A stage of the image pipeline that LZ4-compresses the data of every merged
// write in place when asked to: the data becomes the compressed bytes, the
// compressed length their size, the length stays the image's. Reads and
// requests without data pass as they are; with compression off everything
// does. A write that does not compress sets the pipeline status to error and
// ends the stage.
class BackupMacCompressWorker : public PipelineWorker {
public:
    BackupMacCompressWorker(ImagePipelineOwner *controller, bool compress);
    ~BackupMacCompressWorker() override;

    void run() override;

private:
    ImagePipelineOwner *m_controller;
    bool m_compress;
};
