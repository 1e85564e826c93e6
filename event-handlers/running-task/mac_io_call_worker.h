#pragma once

#include "pipeline/std/pipeline_worker.h"

class ImagePipelineOwner;

// First stage of the image pipeline: pops batches of the virtual disks'
// queued requests out of the kernel extension and hands each on as one
// RWRequest, until the queue is empty after the image's asr run has ended.
class MacIOCallWorker : public PipelineWorker {
public:
    explicit MacIOCallWorker(ImagePipelineOwner *controller);
    ~MacIOCallWorker() override;

    void run() override;

private:
    ImagePipelineOwner *m_controller;
};
