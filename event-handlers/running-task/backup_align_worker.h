#pragma once

#include "pipeline/std/pipeline_worker.h"

class BackupContext;
class PObject;

// A pipeline stage that hands on blocks of whole 4096-byte units: a block of
// an image ("offset", "length", "image_name") whose length is no multiple of
// 4096 is held and joined with the blocks of the same image that follow until
// it is. Objects without "offset" pass untouched. A block that starts off a
// boundary with nothing held, or a join that fails, sets the backup's status
// to "error" and ends the stage.
class BackupAlignWorker : public PipelineWorker {
public:
    explicit BackupAlignWorker(BackupContext *context);
    ~BackupAlignWorker() override;

    void run() override;

    // With nothing held: hands an aligned block on or holds an unaligned one.
    // 0, or -1 for a block that starts off a boundary.
    int handleCurrentObject(void *object);
    // With a block held: joins the object into it (or, for another image,
    // sends the held block on first). 0, or -1 when the join fails.
    int handleUnalignedWithCurrentObject(void *object);

private:
    BackupContext *m_context;
    PObject *m_held = nullptr;
};
