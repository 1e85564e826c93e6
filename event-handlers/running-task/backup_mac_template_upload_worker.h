#pragma once

#include "lib/connection/connection.h"
#include "pipeline/std/pipeline_worker.h"

class BackupContext;
class ProtocolClient;

// Second stage of the layout replay: writes each record into the server image
// through the image's stream (opened at the first object and handed to the
// backup controller, which keeps it for the image's own pipeline), tells the
// server when the layout is complete and keeps the upload link alive while
// no object comes.
class BackupMacTemplateUploadWorker : public PipelineWorker {
public:
    BackupMacTemplateUploadWorker(BackupContext *context, int seq);
    ~BackupMacTemplateUploadWorker() override;

    void run() override;

private:
    BackupContext *m_context;
    int m_seq;
    ProtocolClient *m_client = nullptr;
    Connection::ChannelStat m_slot;
};
