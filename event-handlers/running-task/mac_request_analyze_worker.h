#pragma once

#include "event-handlers/running-task/rw_request.h"
#include "pipeline/std/pipeline_worker.h"

#include <cstdint>
#include <map>
#include <vector>

class ImagePipelineOwner;

// Second stage of the image pipeline: parses each batch, merges runs of
// contiguous writes, numbers every merged request per device, answers the
// reads the local cache holds, stores the writes in the local cache and
// hands the rest on to the stage that talks to the server.
class MacRequestAnalyzeWorker : public PipelineWorker {
public:
    explicit MacRequestAnalyzeWorker(ImagePipelineOwner *controller);
    ~MacRequestAnalyzeWorker() override;

    void run() override;

    // 0, or -1 when a record reaches past the batch's end.
    int analyzeRequests(RWRequest *request);
    // 0, or -1 when the cache failed or a write's buffer was not allocated.
    // The writes merged ahead of a read are stored in the cache before the
    // cache is asked for the read.
    int mergeRequests(RWRequest *request);
    // Stores the merged writes not stored yet, in order; 0, or -1 when the
    // cache refused one (the ones after it stay unstored).
    int cacheMergeRequests(RWRequest *request);
    void clearMergeRequests(RWRequest *request);

private:
    ImagePipelineOwner *m_controller;
    // Next sequence number per device, for the whole run of the pipeline.
    std::map<int, uint64_t> m_sequences;
};

// Builds one merged request of a run; false when a write's buffer could not
// be allocated (the merged request then carries no data).
bool contiRequestToMergedRequest(std::vector<Request> &run, MergedRequest &merged);
// 1 answered from the local cache, 0 not (a write or a miss), -1 failure.
int cacheReadResponseMergeRequest(MergedRequest &merged);

// Largest and smallest answer the cache may give a read of `length` at
// `offset` on an image of `imageSize` bytes.
struct ReadAnswerWindow {
    uint64_t max = 0;
    uint64_t min = 0;
};
ReadAnswerWindow readAnswerWindow(uint64_t offset, uint64_t length, uint64_t imageSize);

// Copies the system log around a local cache failure into the daemon's log.
void captureLogAroundCacheFailure();
