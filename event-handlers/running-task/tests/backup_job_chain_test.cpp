/*
 * Checks how backup job chains are built and how their steps behave. buildBackupJobChain must link
 * the right step types for each backup event type, and other types must get no chain and a local
 * error from runBackupJobChain. Deleting the head of a chain must free every later step, and the
 * hook and add-snapshot steps must pass on whatever the rest of the chain answers. Chains are
 * walked through Job::next() and compared by demangled dynamic type names, so a failure prints
 * readable class names.
 */
#include "event-handlers/running-task/backup_job_chain.h"

#include "event-handlers/running-task/add_snapshot_backup_job.h"
#include "event-handlers/running-task/backup_post_hook_job.h"
#include "event-handlers/running-task/backup_pre_check_job.h"
#include "event-handlers/running-task/backup_pre_hook_job.h"
#include "event-handlers/running-task/get_base_snapshot_job.h"
#include "event-handlers/running-task/get_base_version_job.h"
#include "event-handlers/running-task/handshake_job.h"
#include "event-handlers/running-task/prepare_snapshot_db_job.h"
#include "event-handlers/running-task/prepare_snapshot_job.h"
#include "event-handlers/running-task/prepare_statistics_data_job.h"
#include "event-handlers/running-task/rotate_snapshot_db_job.h"
#include "event-handlers/running-task/rotate_snapshot_job.h"
#include "event-handlers/running-task/run_pipeline_job.h"
#include "event-handlers/running-task/tests/job_test_support.h"
#include "event-handlers/running-task/update_resume_info_job.h"
#include "event-handlers/running-task/upload_device_spec_job.h"
#include "system-db/backup_context.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace {

// Demangles the type name with the C++ ABI demangler. A nonzero status means demangling failed,
// and the raw mangled name is used instead.
std::string nameOf(const std::type_index &type) {
    int status = 0;
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string text = status == 0 ? name : type.name();
    // The demangler allocates with malloc, so the result is freed only after it has been copied
    // into the string. When demangling failed, name is null and freeing it does nothing.
    std::free(name);
    return text;
}

// Follows next() from the head until it reaches null, so a null head gives an empty list. typeid
// on a dereferenced polymorphic Job yields the derived class of each step, not Job.
std::vector<std::string> stepsOf(const Job *first) {
    std::vector<std::string> steps;
    for (const Job *job = first; job != nullptr; job = job->next())
        steps.push_back(nameOf(typeid(*job)));
    return steps;
}

// Expands the pack in template argument order, so the expected list reads in the same order as the
// chain.
template <typename... Jobs> std::vector<std::string> names() {
    return {nameOf(typeid(Jobs))...};
}

TEST(BackupJobChainTest, EachBackupTypeRunsItsStepsInOrder) {
    struct Case {
        EventType type;
        std::vector<std::string> steps;
    };
    // The three backup types run overlapping subsets of steps. For example, a cache backup runs
    // five steps starting at GetBaseSnapshotJob with no hooks or handshake, and a cache upload
    // runs eight starting at GetBaseVersionJob.
    const Case cases[] = {
        {EVENT_TYPE_BACKUP,
         names<BackupPreCheckJob, BackupPreHookJob, GetBaseVersionJob, GetBaseSnapshotJob,
               HandshakeJob, UpdateResumeInfoJob, RotateSnapshotJob, RotateSnapshotDBJob,
               PrepareSnapshotDBJob, PrepareSnapshotJob, UploadDeviceSpecJob, RunPipelineJob,
               BackupPostHookJob>()},
        {EVENT_TYPE_CACHE_BACKUP, names<GetBaseSnapshotJob, RotateSnapshotJob, PrepareSnapshotDBJob,
                                        PrepareSnapshotJob, RunPipelineJob>()},
        {EVENT_TYPE_CACHE_UPLOAD,
         names<GetBaseVersionJob, HandshakeJob, UpdateResumeInfoJob, RotateSnapshotDBJob,
               PrepareSnapshotJob, PrepareStatisticsDataJob, UploadDeviceSpecJob,
               RunPipelineJob>()},
    };
    for (const Case &c : cases) {
        // Tags any failure inside this iteration with the numeric event type.
        SCOPED_TRACE(static_cast<int>(c.type));
        // The unique_ptr owns only the head; freeing the rest relies on the cascade that
        // DeletingTheFirstStepDeletesTheWholeChain checks.
        std::unique_ptr<Job> chain(buildBackupJobChain(c.type));
        ASSERT_NE(nullptr, chain);
        EXPECT_EQ(c.steps, stepsOf(chain.get()));
    }
}

TEST(BackupJobChainTest, OtherEventTypesGetNoChainAndFailLocally) {
    vanetest::LogCapture log("running_task_backup=6\n");
    // 42 is cast in to cover a value outside the named event types, beside the named non-backup
    // types.
    for (EventType type : {EVENT_TYPE_NONE, EVENT_TYPE_RECOVERY, EVENT_TYPE_RESTORE,
                           EVENT_TYPE_PRE_BACKUP, static_cast<EventType>(42)}) {
        SCOPED_TRACE(static_cast<int>(type));
        EXPECT_EQ(nullptr, buildBackupJobChain(type));

        BackupRestoreEvent event;
        event.event_type = type;
        event.task_id = 5;
        BackupContext context;
        context.setEventInfo(event);
        // Even with no chain, runBackupJobChain answers with a local error. No step touched the
        // event, so base_version_id stays -1.
        EXPECT_EQ(JOB_RESPONSE_LOCAL_ERROR, runBackupJobChain(&context));
        EXPECT_EQ(-1, context.getEventInfo().base_version_id);
        EXPECT_NE(std::string::npos, log.text().find("No backup job chain for event type " +
                                                     std::to_string(static_cast<int>(type))));
    }
    // The steps of a chain never ran: none of their lines is there.
    EXPECT_EQ(std::string::npos, log.text().find("Check if")) << log.text();
}

// A pass-through step that counts live instances through a shared counter, so a test can see
// exactly how many steps a delete destroyed.
class CountedJob : public Job {
public:
    CountedJob(Job *next, int &alive) : Job(next), m_alive(alive) { ++m_alive; }
    ~CountedJob() override { --m_alive; }
    JobResponse handle(BackupContext *context) override { return doNext(context); }

private:
    int &m_alive;
};

// Each new job takes the previous one as next, so the fifth one created is the head. Deleting it
// must reach all four others through their next links to bring alive back to 0.
TEST(BackupJobChainTest, DeletingTheFirstStepDeletesTheWholeChain) {
    int alive = 0;
    Job *chain = nullptr;
    for (int i = 0; i < 5; ++i)
        chain = new CountedJob(chain, alive);
    ASSERT_EQ(5, alive);
    delete chain;
    EXPECT_EQ(0, alive);
}

TEST(BackupJobChainTest, PassThroughStepsAnswerWhatTheRestOfTheChainAnswers) {
    using Factory = Job *(*)(Job *);
    // Captureless lambdas convert to the plain function pointer type, so each step can be built
    // around any tail.
    const Factory factories[] = {
        [](Job *next) -> Job * { return new BackupPreHookJob(next); },
        [](Job *next) -> Job * { return new BackupPostHookJob(next); },
        [](Job *next) -> Job * { return new AddSnapshotBackupJob(next); },
    };
    BackupContext context;
    for (Factory make : factories) {
        for (JobResponse rest :
             {JOB_RESPONSE_FINISHED, JOB_RESPONSE_NOT_READY, JOB_RESPONSE_RUN_GONE}) {
            // The tail becomes the step's next and is owned by it, so it is freed with job. Its
            // call count is read while job is still alive.
            auto *tail = new jobtest::TailJob(rest);
            std::unique_ptr<Job> job(make(tail));
            EXPECT_EQ(rest, job->handle(&context));
            EXPECT_EQ(1, tail->calls);
        }
        // The last step of a chain ends it as finished.
        std::unique_ptr<Job> last(make(nullptr));
        // With no next step, handing on ends the chain as finished.
        EXPECT_EQ(JOB_RESPONSE_FINISHED, last->handle(&context));
    }
}

} // namespace
