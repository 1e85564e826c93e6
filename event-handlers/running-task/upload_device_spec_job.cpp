#include "event-handlers/running-task/upload_device_spec_job.h"

JobResponse UploadDeviceSpecJob::handle(BackupContext *context) {
    return doNext(context);
}
