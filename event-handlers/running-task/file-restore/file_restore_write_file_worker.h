#pragma once

#include "pipeline/std/pipeline_worker.h"

class FileRestoreContext;

// Last stage of the file restore. Until the writing of files lands, this
// stage writes nothing: it fails the restore at the first message rather
// than let the server count files as restored that never reached the disk.
class FileRestoreWriteFileWorker : public PipelineWorker {
public:
    explicit FileRestoreWriteFileWorker(FileRestoreContext *context);
    void run() override;

private:
    FileRestoreContext *m_context;
};
