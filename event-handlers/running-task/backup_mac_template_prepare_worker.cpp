/*
 * Turns a replay file into pipeline objects for the upload stage. run picks the file by the disk
 * size derived from the container and first emits a one-byte marker at the disk's last offset, so
 * the image gets its full length. It then emits one object per fixed-size record and finally an
 * end object flagged template_upload_done. Every object goes through emit, which registers it with
 * the manager before handing it on. A failed open, a short record or an oversized length sets the
 * status to error and returns before the end object; an emit failure or a manager abort only stops
 * the loop, so the end object is still emitted.
 */
#include "event-handlers/running-task/backup_mac_template_prepare_worker.h"

#include "core/lib/log/logger.h"
#include "event-handlers/running-task/job.h"
#include "lib/protocol/pobject.h"
#include "pipeline/std/pipeline_manager.h"
#include "platform/mac/disk_command_utils.h"
#include "platform/mac/paths.h"
#include "platform/mac/replay_template_tables.h"
#include "system-db/backup_context.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#undef VANE_LOG_SOURCE
#define VANE_LOG_SOURCE "backup-mac-template-prepare-worker"

namespace {

// Reads eight bytes as an unsigned little-endian integer; the loop starts at the last byte so
// bytes[0] ends up lowest, e.g. 00 10 00 00 00 00 00 00 gives 0x1000, that is 4096.
uint64_t readLittleEndian64(const unsigned char *bytes) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

} // namespace

// The deleter takes void*, so the object is cast back to PObject before delete so that its own
// destructor runs.
void deleteTemplateObject(void *object) {
    delete static_cast<PObject *>(object);
}

BackupMacTemplatePrepareWorker::BackupMacTemplatePrepareWorker(BackupContext *context,
                                                               APFSContainer const &container,
                                                               std::string const &imageName)
    : m_context(context), m_container(container), m_imageName(imageName) {}

BackupMacTemplatePrepareWorker::~BackupMacTemplatePrepareWorker() = default;

// On a nonzero result the object is deleted here and never handed over, and false ends run's
// record loop.
bool BackupMacTemplatePrepareWorker::emit(PObject *object) {
    if (m_manager->requestNewObject(object, &deleteTemplateObject) != 0) {
        delete object;
        return false;
    }
    handoverObject(object);
    return true;
}

void BackupMacTemplatePrepareWorker::run() {
    VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplatePrepareWorker: start to run\n");
    // The replay map is keyed by disk size, not container size, so the container's total size is
    // converted first; a size with no entry ends the stage.
    const uint64_t diskSize = containerSizeToDiskSize(m_container.total_size);
    const auto entry = REPLAY_FILE_MAP.find(diskSize);
    if (entry == REPLAY_FILE_MAP.end()) {
        // A container beyond every size class has no layout to replay.
        VANE_LOG(ERROR, kBackupJobComponent, "no replay file for container of %llu bytes",
                 static_cast<unsigned long long>(m_container.total_size));
        m_context->setStatus("error");
        VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplatePrepareWorker: stop\n");
        return;
    }
    // The map holds only the file name; replay files are read from the daemon folder.
    const std::string file = Paths::getInstance()->getDaemonFolderPath() + "/" + entry->second;
    VANE_LOG(INFO, kBackupJobComponent, "start create image '%s', load file '%s'",
             m_imageName.c_str(), file.c_str());

    // The image gets its full length before anything else, whatever the file holds.
    auto *marker = new PObject();
    (*marker)["image_name"] = m_imageName;
    (*marker)["offset"] = static_cast<unsigned long long>(diskSize - 1);
    (*marker)["length"] = static_cast<unsigned long long>(1);
    // The marker is one zero byte at offset diskSize - 1; e.g. a 1024-byte disk gives offset 1023,
    // which the upload stage turns back into an image of 1024 bytes.
    const char nul = 0;
    (*marker)["buffer"] = PObject::buffer_type();
    (*marker)["buffer"].asBuffer().assign(&nul, 1);
    // The marker's result seeds ok, so a refused marker skips every record, yet the end object is
    // still emitted after the loop.
    bool ok = emit(marker);

    // fclose is the deleter, so every return below closes the file.
    std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
    if (!in) {
        VANE_LOG(ERROR, kBackupJobComponent, "open file '%s' failed, %d\n", file.c_str(), errno);
        m_context->setStatus("error");
        VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplatePrepareWorker: stop\n");
        return;
    }
    // A record is an 8-byte offset, an 8-byte length and kRecordDataSize bytes of data: 8 + 8 +
    // 4096 = 4112 = kRecordSize.
    std::unique_ptr<unsigned char[]> record(new unsigned char[kRecordSize]);
    while (ok && !m_manager->isAbort()) {
        const size_t got = std::fread(record.get(), 1, kRecordSize, in.get());
        // Zero bytes at a record boundary ends the replay normally; fread reports a read error the
        // same way.
        if (got == 0) {
            break;
        }
        // A partial record means the file length is not a multiple of kRecordSize, so every record
        // after it would be misaligned.
        if (got != kRecordSize) {
            VANE_LOG(ERROR, kBackupJobComponent,
                     "read size is not same as replay request, size is %llu, stop replaying",
                     static_cast<unsigned long long>(got));
            m_context->setStatus("error");
            VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplatePrepareWorker: stop\n");
            return;
        }
        const uint64_t offset = readLittleEndian64(record.get());
        const uint64_t length = readLittleEndian64(record.get() + 8);
        if (length > kRecordDataSize) {
            // The record would write past its own data field: the file is not
            // a replay file, and nothing of it can be trusted further.
            VANE_LOG(ERROR, kBackupJobComponent,
                     "replay record at offset %llu is %llu bytes long, stop replaying",
                     static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(length));
            m_context->setStatus("error");
            VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplatePrepareWorker: stop\n");
            return;
        }
        // Only the first length bytes of the data field, from byte 16 on, are copied; the rest of
        // the field is not sent.
        auto *object = new PObject();
        (*object)["image_name"] = m_imageName;
        (*object)["offset"] = static_cast<unsigned long long>(offset);
        (*object)["length"] = static_cast<unsigned long long>(length);
        (*object)["buffer"] = PObject::buffer_type();
        (*object)["buffer"].asBuffer().assign(reinterpret_cast<const char *>(record.get() + 16),
                                              static_cast<unsigned>(length));
        ok = emit(object);
    }
    // The file is closed before the end object goes out, whatever stopped the loop.
    in.reset();
    auto *end = new PObject();
    (*end)["image_name"] = m_imageName;
    (*end)["template_upload_done"] = true;
    // The end object's emit result is not checked: the stage ends either way.
    emit(end);
    VANE_LOG(INFO, kBackupJobComponent, "BackupMacTemplatePrepareWorker: stop\n");
}
