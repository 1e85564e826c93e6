// The backup controller's own bookkeeping: resume information, retry
// counters, sticky statuses, and the waits for an image's pipeline, with
// stand-in workers given through its seam. The command runner is never
// initialised here, so every image it is asked to copy fails at once.
#include "platform/mac/backup_controller.h"

#include "kext/io_connect.h"
#include "macsim/clock.h"
#include "pipeline/std/pipeline_manager.h"
#include "shared-struct/platform/mac/apfs_container.h"
#include "system-db/backup_context.h"
#include "testing/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

enum class Mode {
    // Ends once its input has ended (the first stage at once).
    Ends,
    // Runs until the pipeline is aborted.
    UntilAbort,
    // Ignores the abort until the test lets it go.
    Stuck,
};

struct StageRecord {
    std::atomic<int> dummy{0};
    std::atomic<int> paused{0};
    std::atomic<int> unpaused{0};
    std::atomic<bool> released{false};
    std::atomic<int> destroyed{0};
    // A stage freed before it ended: whoever frees it waits for its thread.
    std::atomic<bool> destroyedRunning{false};
};

class TestStage : public BackupDedupStage {
public:
    // Shared: a stage given up may end after the test.
    TestStage(Mode mode, std::shared_ptr<StageRecord> record)
        : m_mode(mode), m_record(std::move(record)) {}
    ~TestStage() override {
        if (m_mode == Mode::Stuck && !m_record->released) {
            m_record->destroyedRunning = true;
        }
        ++m_record->destroyed;
    }
    void run() override {
        for (;;) {
            if (m_mode == Mode::Stuck && !m_record->released) {
            } else if (m_manager->isAbort() || (m_mode == Mode::Ends && noMoreIncomingObject())) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void setDummy() override { ++m_record->dummy; }
    void pause() override { ++m_record->paused; }
    void unpause(BackupContext *) override { ++m_record->unpaused; }

private:
    Mode m_mode;
    std::shared_ptr<StageRecord> m_record;
};

// Each second of the controller's waits passes in a millisecond, so that the
// stages' threads get real time to react while the bounds stay short.
class MillisecondClock : public macsim::FakeClock {
public:
    void sleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration / 1000);
        macsim::FakeClock::sleepFor(duration);
    }
};

class BackupControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        macsim::setClock(&m_clock);
        m_previous =
            BackupController::setPipelineFactory([this](BackupController *, BackupContext *, int) {
                BackupPipelineStages stages;
                stages.ioCall = std::make_unique<TestStage>(m_firstMode, m_record);
                stages.analyze = std::make_unique<TestStage>(Mode::Ends, m_record);
                stages.dedup = std::make_unique<TestStage>(Mode::Ends, m_record);
                return stages;
            });
        reset();
        m_context.setTotalBytes(1ull << 40);
    }
    void TearDown() override {
        m_record->released = true;
        reset();
        BackupController::setPipelineFactory(m_previous);
        macsim::setClock(nullptr);
    }

    // Forgets everything: an init whose command runner cannot start (no
    // system database here) leaves the controller cleared.
    void reset() {
        BackupContext context;
        EXPECT_EQ(-1, controller()->init(&context));
    }

    static BackupController *controller() { return BackupController::getInstance(); }

    void setResume(const std::string &resume) {
        BackupRestoreEvent event;
        event.task_uuid = "task-a";
        event.resume_info = resume;
        m_context.setEventInfo(event);
    }

    // One run of an image through the controller; the runner's result.
    int runImage(const std::string &name) {
        BitmapInfo bitmap;
        controller()->backupImage(name, 0, false, &m_context, bitmap);
        return controller()->waitBackupImageDone(name, false);
    }

    int sequenceOf(const std::string &name, bool &first) {
        int sequence = -1;
        controller()->getCurrentImageSequence(name, sequence, first);
        return sequence;
    }

    MillisecondClock m_clock;
    vanetest::LogCapture m_log{"running_task_backup=7\n"};
    std::shared_ptr<StageRecord> m_record = std::make_shared<StageRecord>();
    Mode m_firstMode = Mode::Ends;
    BackupContext m_context;
    BackupPipelineFactory m_previous;
};

std::string entry(const std::string &name, const std::string &current, const std::string &sent) {
    return "\"" + name + "\": {\"current\": \"" + current + "\", \"transfer_current\": \"" + sent +
           "\"}";
}

TEST_F(BackupControllerTest, ImageResumeInformationPicksTheLastWorkingNameAndCountsAttempts) {
    std::string upToNine;
    for (int n = 0; n <= 9; ++n) {
        upToNine += (n ? ", " : "") + entry("vol_" + std::to_string(n) + ".img", "1", "1");
    }
    struct Case {
        const char *what;
        std::string resume;
        int result;
        std::string resumeName;
        bool retry;
        int sequence;
    };
    const Case cases[] = {
        {"none", "", 0, "", false, 0},
        {"two attempts",
         "{" + entry("vol_0.img", "10", "4") + ", " + entry("vol_1.img", "20", "8") + "}", 0,
         "vol_1.img", true, 2},
        {"the gap ends the search",
         "{" + entry("vol_0.img", "1", "1") + ", " + entry("vol_2.img", "1", "1") + "}", 0,
         "vol_0.img", true, 1},
        {"ten working names used up", "{" + upToNine + "}", -1, "vol_9.img", true, 10},
        {"an entry without its counts", "{\"vol_0.img\": {\"current\": \"5\"}}", 0, "vol_0.img",
         false, 0},
        {"other images only", "{" + entry("other_0.img", "1", "1") + "}", 0, "", false, 0},
        {"text that does not parse", "{vol_0", 0, "", false, 0},
        {"counts of the wrong type", "{\"vol_0.img\": {\"current\": [1], \"transfer_current\": 1}}",
         -1, "vol_0.img", false, 0},
        {"not an object", "[1, 2]", -1, "", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        setResume(c.resume);
        bool retry = false;
        std::string resumeName;
        EXPECT_EQ(c.result, controller()->setImageResumeInfo("vol", &m_context, retry, resumeName));
        EXPECT_EQ(resumeName, c.resumeName);
        EXPECT_EQ(retry, c.retry);
        bool first = false;
        EXPECT_EQ(sequenceOf("vol.img", first), c.sequence);
        EXPECT_TRUE(first);
    }
}

// While the pipeline of the image is still alive the image resumes where it
// was: no new working name, and the bytes sent so far count as progress.
TEST_F(BackupControllerTest, ARunningImageResumesAndCountsWhatWasSent) {
    m_firstMode = Mode::UntilAbort;
    setResume("{" + entry("vol_0.img", "10", "4") + ", " + entry("vol_1.img", "20", "8") + ", " +
              entry("vol.img", "1", "16") + "}");
    BitmapInfo bitmap;
    controller()->backupImage("vol.img", 1, false, &m_context, bitmap);
    ASSERT_TRUE(controller()->isImageRunning("vol.img"));
    EXPECT_FALSE(controller()->isImageRunning("other.img"));
    const uint64_t before = m_context.getCurrentBytes();
    bool retry = false;
    std::string resumeName;
    EXPECT_EQ(0, controller()->setImageResumeInfo("vol", &m_context, retry, resumeName));
    EXPECT_FALSE(retry);
    EXPECT_EQ(resumeName, "vol_1.img");
    EXPECT_EQ(m_context.getCurrentBytes() - before, 8u + 16u);
    bool first = false;
    EXPECT_EQ(sequenceOf("vol.img", first), 1);

    EXPECT_EQ(0, controller()->waitBackupImageDone("vol.img", true));
    EXPECT_FALSE(controller()->isRunning());
    EXPECT_EQ(sequenceOf("vol.img", first), 1);
    EXPECT_FALSE(first) << "one run counted";
}

TEST_F(BackupControllerTest, RetriesEndAtTheTenthWorkingNameOrTheFifthRun) {
    std::string upToEight;
    for (int n = 0; n <= 8; ++n) {
        upToEight += (n ? ", " : "") + entry("a_" + std::to_string(n) + ".img", "1", "1");
    }
    setResume("{" + upToEight + "}");
    bool retry = false;
    std::string resumeName;
    ASSERT_EQ(0, controller()->setImageResumeInfo("a", &m_context, retry, resumeName));
    for (int run = 0; run < 4; ++run) {
        runImage("a.img");
    }
    EXPECT_TRUE(controller()->canRetry("a.img")) << "sequence 9, four runs";
    runImage("a.img");
    EXPECT_FALSE(controller()->canRetry("a.img")) << "five runs";

    // A fall-back to a full backup starts the count of runs afresh.
    controller()->fallbackToFullbackup("a.img");
    EXPECT_TRUE(controller()->canRetry("a.img"));
    EXPECT_EQ(controller()->getFullBackupSet(), std::set<std::string>{"a.img"});
    bool first = false;
    sequenceOf("a.img", first);
    EXPECT_TRUE(first);

    resumeName.clear();
    setResume("{" + upToEight + ", " + entry("a_9.img", "1", "1") + "}");
    EXPECT_EQ(-1, controller()->setImageResumeInfo("a", &m_context, retry, resumeName));
    EXPECT_FALSE(controller()->canRetry("a.img")) << "sequence 10";
    EXPECT_TRUE(controller()->canRetry("b.img")) << "never run";
}

TEST_F(BackupControllerTest, AFailedStatusAndTheFirstReasonStickUntilCleared) {
    controller()->setErrorReason(ERROR_REASON_PIPELINE);
    controller()->setErrorReason(3);
    EXPECT_EQ(controller()->getPipelineErrorReason(), ERROR_REASON_PIPELINE);
    controller()->setPipelineStatus(PIPELINE_STATUS_ERROR);
    controller()->setPipelineStatus(PIPELINE_STATUS_DONE);
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_ERROR);
    controller()->setDisconnected(true);
    reset();
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_NONE);
    EXPECT_EQ(controller()->getPipelineErrorReason(), ERROR_REASON_NONE);
    EXPECT_FALSE(controller()->isDisconnected());

    // Each image starts running with the link taken as up.
    controller()->setDisconnected(true);
    m_firstMode = Mode::UntilAbort;
    BitmapInfo bitmap;
    controller()->backupImage("x.img", 0, true, &m_context, bitmap);
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_RUNNING);
    EXPECT_FALSE(controller()->isDisconnected());
    EXPECT_TRUE(controller()->isCurrentCacheCbt());
    controller()->setPipelineStatus(PIPELINE_STATUS_DONE);
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_DONE);
    controller()->waitBackupImageDone("x.img", true);
}

// Waiting for an image that is not running is an error, not a success, and
// counts no run.
TEST_F(BackupControllerTest, WaitingWithoutARunningImageFailsAndCountsNothing) {
    EXPECT_EQ(-1, controller()->waitBackupImageDone("vol.img", false));
    bool first = false;
    sequenceOf("vol.img", first);
    EXPECT_TRUE(first);
    EXPECT_NE(m_log.text().find("backupImage not running"), std::string::npos);
}

// A pipeline that does not end after its copy is aborted after a bounded
// wait; one that ignores the abort too is given up with an error, and the
// caller returns at once while the pipeline is freed once it ends. Readers
// of the status run meanwhile, as the job's progress reports do.
TEST_F(BackupControllerTest, APipelineThatDoesNotEndIsAbortedThenGivenUp) {
    m_firstMode = Mode::UntilAbort;
    EXPECT_EQ(0, runImage("slow.img"));
    EXPECT_EQ(m_record->dummy.load(), 1) << "the stream stage closes before the abort";
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_RUNNING);
    EXPECT_GE(m_clock.slept(), std::chrono::seconds(BackupController::kPipelineEndSeconds));
    EXPECT_EQ(m_record->destroyed.load(), 3);

    m_firstMode = Mode::Stuck;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            controller()->getPipelineStatus();
        }
    });
    auto wait = std::async(std::launch::async, [&] { return runImage("stuck.img"); });
    // Either the caller returns, or it sits freeing a stage that never ends.
    while (wait.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           !m_record->destroyedRunning) {
    }
    const bool freedRunning = m_record->destroyedRunning;
    // Counted from the give-up on, so that the process's end never tears
    // down what the stuck stage uses beside it.
    const bool seenRunning = !BackupController::waitGivenUpPipelines(std::chrono::milliseconds(0));
    m_record->released = true;
    const int result = wait.get();
    done = true;
    reader.join();
    ASSERT_FALSE(freedRunning) << "the give-up waited for the stuck stage";
    EXPECT_TRUE(seenRunning) << "the process's end would not wait for the given-up pipeline";
    EXPECT_EQ(-1, result);
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_ERROR);
    EXPECT_EQ(controller()->getPipelineErrorReason(), ERROR_REASON_PIPELINE);
    EXPECT_FALSE(controller()->isRunning());
    EXPECT_NE(m_log.text().find("give it up"), std::string::npos);
    // Released, the given-up stages end and are freed behind the caller,
    // which the process's end can wait for.
    EXPECT_TRUE(BackupController::waitGivenUpPipelines(std::chrono::seconds(20)));
    EXPECT_EQ(m_record->destroyed.load(), 6);
}

// The first stage ends on an empty queue once the copy has ended, so from the
// moment the next image's workers exist the status must be that image's:
// what the previous copy left (here a failure) would end the new pipeline at
// once and pass it for done. The workers are made just before they start,
// which is where the factory looks.
TEST_F(BackupControllerTest, ANewImagesWorkersNeverSeeThePreviousCopysEnd) {
    EXPECT_EQ(0, runImage("first.img"));
    ASSERT_EQ(controller()->getBackupStatus(), BackupCmdStatus::kFailed);
    std::atomic<int> seen{-1};
    BackupController::setPipelineFactory([&](BackupController *owner, BackupContext *, int) {
        seen = owner->getBackupStatus();
        BackupPipelineStages stages;
        stages.ioCall = std::make_unique<TestStage>(Mode::Ends, m_record);
        stages.analyze = std::make_unique<TestStage>(Mode::Ends, m_record);
        stages.dedup = std::make_unique<TestStage>(Mode::Ends, m_record);
        return stages;
    });
    BitmapInfo bitmap;
    controller()->backupImage("second.img", 0, false, &m_context, bitmap);
    EXPECT_EQ(seen.load(), BackupCmdStatus::kRunning);
    controller()->waitBackupImageDone("second.img", false);
}

TEST_F(BackupControllerTest, NoWorkersFailTheImageAtOnce) {
    BackupController::setPipelineFactory(nullptr);
    BitmapInfo bitmap;
    controller()->backupImage("x.img", 0, false, &m_context, bitmap);
    EXPECT_EQ(controller()->getPipelineStatus(), PIPELINE_STATUS_ERROR);
    EXPECT_EQ(controller()->getPipelineErrorReason(), ERROR_REASON_PIPELINE);
    EXPECT_EQ(controller()->getBackupStatus(), BackupCmdStatus::kFailed);
    EXPECT_EQ(0, controller()->waitBackupImageDone("x.img", false));
}

TEST_F(BackupControllerTest, PauseAndResumeReachTheStreamStageOnlyForTheSameVersion) {
    m_firstMode = Mode::UntilAbort;
    BitmapInfo bitmap;
    controller()->backupImage("x.img", 0, false, &m_context, bitmap);
    controller()->pauseImage();
    EXPECT_EQ(m_record->paused.load(), 1);
    BackupContext other;
    SnapshotInfo record;
    record.id = 42;
    other.setSnapshotInfo(record);
    EXPECT_EQ(-1, controller()->unpauseImage(&other));
    EXPECT_EQ(m_record->unpaused.load(), 0);
    EXPECT_EQ(0, controller()->unpauseImage(&m_context));
    EXPECT_EQ(m_record->unpaused.load(), 1);
    controller()->waitBackupImageDone("x.img", true);
    // Without an image there is no stage to pause.
    controller()->pauseImage();
    EXPECT_EQ(m_record->paused.load(), 1);
}

// Finished images are named by their group's or volume's key; the bytes
// they sent count again when the backup resumes.
TEST_F(BackupControllerTest, FinishedImagesCountTowardsAResumedBackup) {
    APFSContainer container;
    container.uuid = "C";
    APFSVolumeGroup group;
    group.uuid = "G";
    group.image_name = "C_G.img";
    container.apfs_volume_groups.push_back(group);
    VolumeInfo volume;
    volume.volume_name = "V";
    volume.image_name = "C_V.img";
    container.apfs_volumes.push_back(volume);
    controller()->setImageProgressAsComplete(container, "C_G.img");
    controller()->setImageProgressAsComplete(container, "C_V.img");
    controller()->setImageProgressAsComplete(container, "C_W.img");
    controller()->setImageProgressAsComplete(container, ".im");
    EXPECT_EQ(controller()->getDoneImageSet(), (std::set<std::string>{"C_G.img", "C_V.img"}));

    setResume("{" + entry("C_G_0.img", "9", "100") + ", " + entry("C_V.img", "9", "20") + ", " +
              entry("C_W_0.img", "9", "5") + "}");
    const uint64_t before = m_context.getCurrentBytes();
    EXPECT_EQ(0, controller()->setResumeInfo(&m_context));
    EXPECT_EQ(m_context.getCurrentBytes() - before, 120u);
    setResume("{\"C_G_0.img\": {\"transfer_current\": {}}}");
    EXPECT_EQ(-1, controller()->setResumeInfo(&m_context));
}

} // namespace
