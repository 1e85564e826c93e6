#pragma once

#include "pipeline/std/pipeline_worker.h"
#include "shared-struct/platform/mac/apfs_container.h"

#include <string>

class BackupContext;

// First stage of the layout replay: reads the replay file of the container's
// disk size and hands on a size marker (the disk's last byte), one object per
// record, and an end object. A file that cannot be read whole, or a record
// that breaks the format, sets the backup's status to "error" and ends the
// stage without the end object.
class BackupMacTemplatePrepareWorker : public PipelineWorker {
public:
    BackupMacTemplatePrepareWorker(BackupContext *context, APFSContainer const &container,
                                   std::string const &imageName);
    ~BackupMacTemplatePrepareWorker() override;

    void run() override;

    // The size of one record of a replay file, and the most data it carries.
    static constexpr size_t kRecordSize = 4112;
    static constexpr size_t kRecordDataSize = 4096;

private:
    // Registers the object with the manager and hands it on; false (the
    // object freed) when the manager stopped taking objects.
    bool emit(class PObject *object);

    BackupContext *m_context;
    APFSContainer m_container;
    std::string m_imageName;
};

// Frees a pipeline object of the layout replay.
void deleteTemplateObject(void *object);
