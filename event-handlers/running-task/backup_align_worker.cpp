/*
 * Implements the align stage's loop and its two helpers, which share the single held block m_held.
 * run pops each object and sends objects without "offset" straight on. Otherwise it calls
 * handleCurrentObject when nothing is held and handleUnalignedWithCurrentObject when a block is
 * held. When input runs out, a block still held is handed on as it is, so a trailing partial block
 * is not lost.
 */
#include "event-handlers/running-task/backup_align_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/block_alignment.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"
#include "system-db/backup_context.h"

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-align-worker"

namespace {

const char kComponent[] = "running_task_backup";
// Unit size in bytes that block offsets must start on and that lengths are made whole multiples
// of.
constexpr uint64_t kAlignment = 4096;

} // namespace

BackupAlignWorker::BackupAlignWorker(BackupContext *context) : m_context(context) {}

// A block still held belongs to the manager, which frees what it registered.
BackupAlignWorker::~BackupAlignWorker() = default;

void BackupAlignWorker::run() {
    VANE_LOG(INFO, kComponent, "BackupAlignWorker: start to run");
    // On abort the loop stops without handing on a held block; the destructor's comment covers who
    // frees it.
    while (!m_manager->isAbort()) {
        // The held block is flushed here because no later object will arrive to complete it.
        if (noMoreIncomingObject()) {
            VANE_LOG(INFO, kComponent, "BackupAlignWorker: no more incoming object");
            if (m_held != nullptr) {
                handoverObject(m_held);
                m_held = nullptr;
            }
            break;
        }
        auto *object = static_cast<PObject *>(m_queue.pop(-1));
        if (object == nullptr) {
            continue;
        }
        if (!object->hasMember("offset")) {
            handoverObject(object);
            continue;
        }
        // A -1 from either helper sets the status to "error" and stops the stage.
        const int result = m_held != nullptr ? handleUnalignedWithCurrentObject(object)
                                             : handleCurrentObject(object);
        if (result == -1) {
            m_context->setStatus("error");
            break;
        }
    }
    VANE_LOG(INFO, kComponent, "BackupAlignWorker: stop");
}

int BackupAlignWorker::handleCurrentObject(void *current) {
    auto *object = static_cast<PObject *>(current);
    // With nothing held, a block must start on a 4096 boundary. For example, offset 8192 is
    // accepted and offset 1000 gives -1.
    if ((*object)["offset"].asUInt64() % kAlignment != 0) {
        VANE_LOG(ERROR, kComponent, "get unaligned block without previous block %s",
                 object->toString().c_str());
        return -1;
    }
    const uint64_t length = (*object)["length"].asUInt64();
    if (length % kAlignment == 0) {
        handoverObject(object);
        return 0;
    }
    VANE_LOG(INFO, kComponent, "Get unaligned lblock %s", object->toString().c_str());
    // A held block longer than one unit is still held; only the warning distinguishes it.
    if (length > kAlignment) {
        VANE_LOG(WARNING, kComponent, "Got unsplited unligned block");
    }
    m_held = object;
    return 0;
}

int BackupAlignWorker::handleUnalignedWithCurrentObject(void *current) {
    auto *object = static_cast<PObject *>(current);
    // A block of another image cannot complete the held one, so the held block goes on unaligned.
    // The new object is then judged afresh, and it fails if it does not start on a boundary.
    if ((*m_held)["image_name"].asString() != (*object)["image_name"].asString()) {
        handoverObject(m_held);
        m_held = nullptr;
        return handleCurrentObject(object);
    }
    VANE_LOG(INFO, kComponent, "try merge rblock: %s", object->toString().c_str());
    if (BlockAlignment::mergeBlocks(*m_held, *object) != 0) {
        return -1;
    }
    // After a successful join the object's data is in m_held, so the object is given back to the
    // manager and must not be touched again.
    m_manager->freeObject(object);
    // The joined length is checked again: a multiple of 4096 is handed on, anything else stays
    // held for the next block.
    if ((*m_held)["length"].asUInt64() % kAlignment == 0) {
        VANE_LOG(INFO, kComponent, "Unaligned block merged %s", m_held->toString().c_str());
        handoverObject(m_held);
        m_held = nullptr;
    } else {
        VANE_LOG(INFO, kComponent, "block still unaligned after merge: %s",
                 m_held->toString().c_str());
    }
    return 0;
}
