#pragma once

// What an image's pipeline carries between its workers and the job: 1 while
// it runs, 2 done, 3 failed (and 3 stays until the controller is cleared).
typedef int PipelineStatus;
enum : PipelineStatus {
    PIPELINE_STATUS_NONE = 0,
    PIPELINE_STATUS_RUNNING = 1,
    PIPELINE_STATUS_DONE = 2,
    PIPELINE_STATUS_ERROR = 3,
};

// Why a pipeline failed; the first reason after a clear sticks.
typedef int ErrorReason;
enum : ErrorReason {
    ERROR_REASON_NONE = 1,
    ERROR_REASON_PIPELINE = 2,
};
