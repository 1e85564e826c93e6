#pragma once

#include "pipeline/std/pipeline_worker.h"

#include <functional>
#include <string>
#include <vector>

class FileRestoreContext;
class PObject;

// First stage of the file restore: asks the server, on a link of its own,
// for the items of the running restore task (resuming a half-written file
// when it can), answers the server's pre-checks of the destination, and hands
// every received file message to the next stage.
class FileRestoreDownloadWorker : public PipelineWorker {
public:
    explicit FileRestoreDownloadWorker(FileRestoreContext *context);
    void run() override;

    // Tells whether a path of the Mac exists; tests slow it down.
    using PathProbe = std::function<bool(const std::string &hostPath)>;
    static void setPathProbe(PathProbe probe);

    // The paths of a pre-check that exist under the restore destination
    // `base`; paths that would leave it are answered as absent.
    static std::vector<std::string> existingPaths(const PObject &precheck, const std::string &base);

private:
    FileRestoreContext *m_context;
};

// Deleter of the pipeline's objects (received messages).
void deleteFileRestoreMessage(void *message);
