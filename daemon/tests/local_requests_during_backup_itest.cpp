// The daemon as assembled keeps serving its local socket while a backup
// runs: the status, answered on the serving thread beside the backup's
// threads, and the portal link, each answered on a thread of its own that
// waits on the server, come back while the image is being uploaded, and the
// backup still commits. Run under ThreadSanitizer, this is where the
// daemon's request threads meet the backup's. With the daemon's links, local
// connections, log and cache files all open, it is also where the programs
// the daemon starts (the shells of its command lines, the Mac's tools) are
// watched for holding any of them.

#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/object_reader.h"
#include "lib/protocol/pobject.h"
#include "macsim/sim_link.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/child_descriptors.h"
#include "testing/support/daemon_process.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kAsidePassword[] = "Aside-pw-7731";
const uint64_t kAsideTaskId = 23;
const char kAsideTaskUuid[] = "task-uuid-aside";
const char kAsidePortal[] = "https://127.0.0.1/portal";
// The portal link is asked by the console's user ("ada") and by root, one
// request out at a time each: within what the daemon lets each user have out.
const uid_t kAsidePortalAskers[] = {501, 0};
constexpr int kAsideUnansweredInARow = 3;

// The task's link is upgraded to TLS, so that the stream's threads receive
// while the stages send on it, beside the requests the daemon serves.
class LocalRequestsDuringBackupTest : public vanetest::SmallStorageBackupFixture {
protected:
    LocalRequestsDuringBackupTest()
        : SmallStorageBackupFixture(kAsidePassword, kAsideTaskId, kAsideTaskUuid, "Mac") {}

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        TaskInfo backup = task();
        backup.encryption = true;
        serve(backup);
    }

    // A request has a scaled time to arrive whole from its connection's
    // accept: scaled down less than the fixture's waits, so that a loaded
    // machine that reads a request slowly is not taken for a client that
    // keeps the daemon waiting.
    vanetest::ScopedEnv m_requestScale{"HALCYRA_TIME_SCALE", "4"};

    // Whether the image is on its way: the server has heard from the stream
    // and has not committed the image yet.
    bool uploading() {
        return !m_server.imageStore().messages().empty() &&
               !m_server.imageStore().committed(image());
    }
};

// Asks `json` as `uid` again and again until `stop`; counts the answers that
// `good` accepts, those of them asked and answered while the image was being
// uploaded, and the others. A request the daemon closed unanswered is one
// whose bytes it did not read within the time a request has to arrive, which
// a loaded machine (or one under ThreadSanitizer) may miss now and then; only
// several such in a row, or a wrong answer, count as a failure.
struct AsideAsker {
    template <typename Good, typename Uploading>
    void run(const std::string &json, uid_t uid, const std::atomic<bool> &stop, Good good,
             Uploading uploading) {
        int unansweredInARow = 0;
        while (!stop) {
            const bool before = uploading();
            const vanetest::ClientRun run = vanetest::runLocalClient(json, uid);
            PObject reply;
            if (run.exitCode == 0 && ObjectReader::fromString(run.output, reply) && good(reply)) {
                unansweredInARow = 0;
                ++answered;
                if (before && uploading()) {
                    ++duringUpload;
                }
            } else if (run.exitCode == 1 && run.output.empty() &&
                       ++unansweredInARow < kAsideUnansweredInARow) {
                ++unanswered;
            } else {
                ++wrong;
                lastWrong = run.output;
            }
        }
    }
    std::atomic<int> unanswered{0};
    std::atomic<int> answered{0};
    std::atomic<int> duringUpload{0};
    std::atomic<int> wrong{0};
    std::string lastWrong;
};

TEST_F(LocalRequestsDuringBackupTest, StatusAndPortalLinkAreAnsweredWhileTheImageIsUploaded) {
    // The Mac's tools note what they are started with from the daemon's start
    // on. The daemon starts holding a file and a socket it did not open, as a
    // daemon may be started: its programs must not get those either.
    vanetest::writeFile(macsim::toolDescriptorRecordPath(), "");
    {
        const vanetest::InheritableDescriptors inherited(m_dir.path());
        ASSERT_TRUE(inherited.ok());
        link();
    }
    ASSERT_FALSE(HasFatalFailure());
    vanetest::ChildDescriptorWatch children(m_daemon.pid(), macsim::toolDescriptorRecordPath());
    ServerDouble::Reply portal;
    portal.answer["url"] = kAsidePortal;
    m_server.setReply("get_portal_link", portal);

    std::atomic<bool> stop{false};
    const auto isUploading = [this] { return uploading(); };
    AsideAsker status;
    std::vector<AsideAsker> portals(std::size(kAsidePortalAskers));
    std::vector<std::thread> askers;
    askers.emplace_back([&] {
        status.run(R"({"action": "get_status"})", 0, stop,
                   [](const PObject &reply) { return reply.isMap() && reply.hasMember("status"); },
                   isUploading);
    });
    for (size_t i = 0; i < portals.size(); ++i) {
        askers.emplace_back([&, i] {
            portals[i].run(R"({"action": "get_portal_link"})", kAsidePortalAskers[i], stop,
                           [](const PObject &reply) {
                               return reply.isMap() && reply["url"].asString() == kAsidePortal;
                           },
                           isUploading);
        });
    }

    // The askers go on until the image is committed or the backup failed;
    // under ThreadSanitizer on two cores the backup takes minutes.
    const bool started = startBackupNow(1);
    const bool committed =
        started &&
        m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 420s);
    stop = true;
    for (std::thread &thread : askers) {
        thread.join();
    }
    ASSERT_TRUE(committed) << daemonLog();
    EXPECT_TRUE(completionChecked(1)) << daemonLog();

    EXPECT_EQ(status.wrong.load(), 0) << status.lastWrong;
    EXPECT_GT(status.duringUpload.load(), 0) << "no status came while the image was uploaded";
    int portalDuringUpload = 0;
    for (const AsideAsker &asker : portals) {
        EXPECT_EQ(asker.wrong.load(), 0) << asker.lastWrong;
        portalDuringUpload += asker.duringUpload.load();
    }
    EXPECT_GT(portalDuringUpload, 0) << "no portal link came while the image was uploaded";
    const std::vector<std::string> violations = m_server.imageStore().violations();
    EXPECT_TRUE(violations.empty()) << violations.front();

    const vanetest::ChildDescriptorWatch::Findings found = children.finish();
    EXPECT_GT(found.children, 0u) << "no program of the daemon's was seen";
    EXPECT_GT(found.toolRuns, 0u) << "no tool of the Mac noted what it was started with";
    std::string held;
    for (const std::string &line : found.held) {
        held += line + "\n";
    }
    EXPECT_TRUE(found.held.empty()) << "the daemon's programs held its descriptors:\n" << held;
}

} // namespace
