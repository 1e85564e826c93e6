// A daemon whose backup controller gave up an image's pipeline (a stage that
// ignored the abort for the controller's whole bound) ends cleanly at its
// stop: exit status 0 and no signal, whether the stage ended before the
// process did or still runs when it ends. The pipeline is given up inside the
// real daemon's process (norvane-backupd-stuck-pipeline: its shutdown notice
// runs an image whose first stage does not heed the abort).
#include "testing/support/linked_daemon_test.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

class GivenUpPipelineExitTest : public vanetest::LinkedDaemonTest {
protected:
    GivenUpPipelineExitTest()
        : LinkedDaemonTest("Stuck-pw-4410", "/testing/stuck-pipeline-daemon/"
                                            "norvane-backupd-stuck-pipeline") {}

    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            logInfoOf("running_task_backup=6\nmac_service=6\n");
        }
    }

    // The controller's 120 s after the abort pass in one.
    vanetest::ScopedEnv m_stuckScale{"HALCYRA_TIME_SCALE", "120"};
};

TEST_F(GivenUpPipelineExitTest, TheDaemonEndsCleanlyWithAGivenUpPipelineWhetherItsStageEndsOrNot) {
    const char *const kFreed = "deaf stage freed";
    const char *const kStillRuns = "A backup pipeline given up still runs";
    struct Case {
        const char *mode;
        // What the daemon's log says of the pipeline as the process ends, and
        // what it must not say.
        const char *logged;
        const char *absent;
    };
    const Case cases[] = {
        // Freed before the end: the process ends as usual.
        {"stop", kFreed, kStillRuns},
        // Still running at the end: the process ends without tearing down
        // what the stage uses.
        {"never", kStillRuns, kFreed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        vanetest::writeFile(host("/stuck-pipeline-mode"), std::string(c.mode) + "\n");
        vanetest::writeFile(host("/stuck-pipeline.log"), "");
        // The log goes on across the runs: only this run's lines count.
        const size_t logFrom = daemonLog().size();
        startDaemon();
        ASSERT_EQ(
            vanetest::runLocalClient(R"({"action": "redirect", "content": {"type": "shutdown"}})")
                .exitCode,
            0);
        ASSERT_TRUE(vanetest::waitUntil(
            [&] { return vanetest::readFile(host("/stuck-pipeline.log")) == "given up\n"; }, 60s))
            << daemonLog();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(m_daemon.stop(), 0) << "128 + the signal when killed by one\n" << daemonLog();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        std::string log = daemonLog();
        // Unless the log was turned over meanwhile.
        if (log.size() >= logFrom) {
            log.erase(0, logFrom);
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find(c.absent), std::string::npos) << log;
    }
}

} // namespace
