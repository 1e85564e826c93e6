#pragma once

#include "platform/mac/backup_controller.h"

// The three workers of an image's pipeline as the backup controller builds
// them for the daemon: fetching the kernel's requests, analysing them, and
// streaming them to the server.
BackupPipelineStages makeImagePipeline(BackupController *controller, BackupContext *context,
                                       int seqNum);
