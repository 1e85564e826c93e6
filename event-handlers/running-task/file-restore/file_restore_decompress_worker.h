#pragma once

#include "pipeline/std/pipeline_worker.h"

#include <cstdint>

class FileRestoreContext;
class PObject;

// Second stage of the file restore: expands the LZ4 block of each file
// message in place and passes every message on. A chunk that cannot be
// expanded is passed on marked, so that only its item fails.
class FileRestoreDecompressWorker : public PipelineWorker {
public:
    explicit FileRestoreDecompressWorker(FileRestoreContext *context);
    void run() override;

    // The largest chunk the server may announce; a larger "length" is
    // refused before anything is allocated.
    static constexpr uint64_t kMaxChunkLength = 64ull << 20;

    // Expands the message's buffer when its item asks for it; 0, or -1 when
    // the chunk cannot be expanded (the message is then marked with
    // kFileRestoreUndecodable and its buffer left as it came).
    int decompress(PObject &message);

private:
    FileRestoreContext *m_context;
};
