/*
 * Tests the shared `MacPipelineCache`, which parks work while a pipeline is down and hands it back
 * later. `cacheRequestFromWorker` empties both given queues into the cache in order, and
 * `popRequestToWorker` appends the parked requests behind what the worker queue already holds.
 * `cacheObjectFromPipeline` takes objects still queued in a pipeline, which may then be destroyed,
 * and `popObjectToPipeline` queues them at the chosen worker of another pipeline. Popped objects
 * belong to the caller; `clear` deletes what is still parked.
 */
#include "platform/mac/mac_pipeline_cache.h"

#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"
#include "pipeline/std/pipeline_worker.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

PObject *request(int id) {
    auto *object = new PObject;
    (*object)["id"] = id;
    return object;
}

std::vector<int> ids(const std::deque<PObject *> &queue) {
    std::vector<int> out;
    for (const PObject *object : queue) {
        out.push_back((*object)["id"].asInt32());
    }
    return out;
}

class Idle : public PipelineWorker {
public:
    void run() override {}
};

// Deleter handed to `requestNewObject` with each object, matching its untyped pointer.
void freeRequest(void *object) {
    delete static_cast<PObject *>(object);
}

TEST(MacPipelineCacheTest, ParkedRequestsKeepTheirOrderAndGoBackBehindQueuedOnes) {
    MacPipelineCache &cache = MacPipelineCache::getInstance();
    cache.init();
    std::deque<PObject *> first{request(1), request(2)};
    std::deque<PObject *> second{request(3)};
    cache.cacheRequestFromWorker(first, second);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(cache.hasCache());

    std::deque<PObject *> worker{request(0)};
    cache.popRequestToWorker(worker);
    // Request 0 was already queued, so the parked 1, 2 and 3 land behind it in their original
    // order.
    EXPECT_EQ(ids(worker), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(cache.hasCache());
    for (PObject *object : worker) {
        delete object;
    }

    // Requests still parked are the cache's to delete.
    std::deque<PObject *> leftover{request(4)};
    std::deque<PObject *> none;
    cache.cacheRequestFromWorker(leftover, none);
    cache.clear();
    EXPECT_FALSE(cache.hasCache());
}

TEST(MacPipelineCacheTest, ObjectsInFlightAreParkedAndQueuedAtTheChosenStageOfTheNextPipeline) {
    MacPipelineCache &cache = MacPipelineCache::getInstance();
    cache.init();
    {
        PipelineManager stopped;
        ASSERT_EQ(stopped.requestNewObject(request(7), &freeRequest), 0);
        ASSERT_EQ(stopped.requestNewObject(request(8), &freeRequest), 0);
        // The pipeline has no workers, so both objects are still queued when the cache takes them.
        cache.cacheObjectFromPipeline(stopped);
    }
    // The stopped pipeline is gone; the parked objects live on.
    EXPECT_TRUE(cache.hasCache());

    Idle head;
    Idle middle;
    PipelineManager next;
    next.pushWorker(&head);
    next.pushWorker(&middle);
    // Index 1 is `middle`; `head` must stay empty, which shows the index picks the stage.
    cache.popObjectToPipeline(next, 1);
    EXPECT_FALSE(cache.hasCache());
    ASSERT_EQ(middle.getQueue().size(), 2u);
    EXPECT_EQ((*static_cast<PObject *>(middle.getQueue().pop(0)))["id"].asInt32(), 7);
    EXPECT_EQ((*static_cast<PObject *>(middle.getQueue().pop(0)))["id"].asInt32(), 8);
    EXPECT_EQ(head.getQueue().size(), 0u);
}

} // namespace
