#pragma once

#include "pipeline/std/pipeline_worker.h"

class BackupContext;

// A pipeline stage that LZ4-compresses the "buffer" of each segment when the
// task asks for compression and the segment is not compressed yet, marks it
// "compressed" and passes every segment on. A failure sets the backup's
// status to "error" and ends the stage.
class BackupCompressWorker : public PipelineWorker {
public:
    explicit BackupCompressWorker(BackupContext *context);
    ~BackupCompressWorker() override;

    void run() override;

private:
    BackupContext *m_context;
};
