#include "event-handlers/running-task/mac_io_call_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/image_pipeline_owner.h"
#include "event-handlers/running-task/rw_request.h"
#include "kext/io_controller.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"

#include <chrono>
#include <cstdlib>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "mac-iocall-worker"

namespace {

const char kComponent[] = "running_task_backup";

// The asr run has ended once its status is one of these: a drained queue then
// means nothing more will come.
bool asrEnded(int status) {
    return status == 2 || status == 3 || status == 4;
}

} // namespace

MacIOCallWorker::MacIOCallWorker(ImagePipelineOwner *controller) : m_controller(controller) {}

MacIOCallWorker::~MacIOCallWorker() = default;

void MacIOCallWorker::run() {
    VANE_LOG(INFO, kComponent, "MacIOCallWorker: start to run");
    unsigned long long popTime = 0;
    while (!m_manager->isAbort()) {
        const auto start = std::chrono::steady_clock::now();
        char *batch = nullptr;
        uint64_t length = 0;
        const int popped = IOController::getInstance()->popRequests(&batch, &length);
        if (popped < 0) {
            VANE_LOG(ERROR, kComponent, "pop request from kext failed");
            m_controller->setPipelineStatus(PIPELINE_STATUS_ERROR);
            break;
        }
        if (popped > 0) {
            popTime += static_cast<unsigned long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count());
            auto *request = new RWRequest;
            request->batch = batch;
            request->batch_length = length;
            // Room for all the object will hold, the merged copies of its
            // writes included, is waited for before it goes on.
            const BatchShape shape = trimBatch(*request);
            if (m_manager->requestNewObject(request, &RWRequest::destroy, mergedFootprint(shape)) !=
                0) {
                // Aborted while waiting for room: the object was never taken.
                RWRequest::destroy(request);
                break;
            }
            handoverObject(request);
            continue;
        }
        // Consulted only on an empty queue, so every request queued before
        // the asr run ended is still fetched.
        if (asrEnded(m_controller->getBackupStatus())) {
            break;
        }
        macsim::sleepFor(std::chrono::milliseconds(1));
    }
    VANE_LOG(INFO, kComponent, "MacIOCallWorker: %llu", popTime);
    VANE_LOG(INFO, kComponent, "MacIOCallWorker: stop");
}
