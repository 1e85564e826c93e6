// A backup with the task's "encryption" on, through a loopback proxy that
// resets the upload link in the middle of the image: each time the image's
// stream pauses, the link comes back and the stream resumes inside the same
// image attempt from what the server holds, without waiting for the event's
// disconnect time-out and without starting the image over.
#include "event-handlers/running-task/tests/backup_daemon_fixture.h"
#include "lib/protocol/pobject.h"
#include "shared-struct/log_type.h"
#include "testing/proxy/proxy_double.h"
#include "testing/server/image_store.h"
#include "testing/server/image_volume.h"
#include "testing/server/server_double.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vanetest::ServerDouble;

const char kResetPassword[] = "Reset-pw-3391";
const uint64_t kResetTaskId = 29;
const char kResetTaskUuid[] = "task-uuid-resets";
const unsigned kUploadResets = 3;
// What a connection carries from the daemon before it counts as the upload
// link: past the layout's writes, among the data volume's.
const uint64_t kUploadBytes = 2u << 20;

// The parameter: the proxy also resets the connection opened next after each
// reset of the upload link (the new link's TLS handshake, or a request beside
// the stream), as soon as it carries anything.
class BackupUploadResetsTest : public vanetest::SmallStorageBackupFixture,
                               public ::testing::WithParamInterface<bool> {
protected:
    BackupUploadResetsTest()
        : SmallStorageBackupFixture(kResetPassword, kResetTaskId, kResetTaskUuid, "Mac") {}

    void SetUp() override {
        SmallStorageBackupFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        logInfoOf(std::string(vanetest::kBackupLogComponents) + "ra_dedup_file=6\n");
        TaskInfo backup = task();
        backup.encryption = true;
        serve(backup);
        vanetest::ProxyDoubleOptions options;
        options.forwardTo = m_server.port();
        options.resets = kUploadResets;
        options.uploadBytes = kUploadBytes;
        options.resetSpacing = 5s;
        options.resetNextConnection = GetParam();
        // The image's upload lasts long enough for three resets 5 s apart.
        options.bytesPerSecond = 1u << 20;
        m_proxy = std::make_unique<vanetest::ProxyDouble>(options);
    }

    // Links the daemon with the proxy as its server.
    void linkThroughProxy() {
        startDaemon();
        const std::string port = std::to_string(m_proxy->port());
        const std::string login =
            R"({"action": "redirect", "synchronization": true, "content": {"type": "auth", )"
            R"("subaction": "auth_by_password", "address": "127.0.0.1:)" +
            port + R"(", "port": )" + port + R"(, "username": "alice", "password": ")" +
            m_password + R"(", "ssl_allow_untrust": false}})";
        const PObject reply = ask(login);
        ASSERT_EQ(reply["status"].asInteger(), 8192u) << reply.toString();
    }

    // Upload links reset (`upload`), or connections reset at their start.
    size_t resetsDone(bool upload) const {
        size_t resets = 0;
        for (const auto &connection : m_proxy->connections()) {
            resets += connection.reset && (connection.fromClient >= kUploadBytes) == upload;
        }
        return resets;
    }

    std::vector<PObject> uploadStarts() const {
        std::vector<PObject> starts;
        for (const auto &received : m_server.journal()) {
            if (received.request["subaction"].asString() == "upload_block") {
                starts.push_back(received.request);
            }
        }
        return starts;
    }

    // Entries of this log type the daemon reported to the server.
    size_t reported(vanenvk::LogType type) const {
        size_t count = 0;
        for (const PObject &entry : m_server.reportedLogs()) {
            count += entry["log_type"].asInteger() == static_cast<uint64_t>(type);
        }
        return count;
    }

    std::unique_ptr<vanetest::ProxyDouble> m_proxy;
};

TEST_P(BackupUploadResetsTest, EachResetOfTheEncryptedUploadLinkIsResumedInsideTheImage) {
    linkThroughProxy();
    ASSERT_FALSE(HasFatalFailure());
    const std::set<std::string> before = snapshots();
    ASSERT_TRUE(startBackupNow(1)) << daemonLog();
    ASSERT_TRUE(completionChecked(1)) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
        << daemonLog();
    EXPECT_EQ(resetsDone(true), kUploadResets) << daemonLog();
    EXPECT_EQ(resetsDone(false), GetParam() ? kUploadResets : 0u);

    // The committed image holds what the snapshot holds.
    std::string snapshot;
    for (const std::string &uuid : snapshots()) {
        if (before.count(uuid) == 0) {
            snapshot = uuid;
        }
    }
    ASSERT_FALSE(snapshot.empty()) << "the daemon took no snapshot";
    const vanetest::ImageVolume data =
        vanetest::imageVolume(m_server.imageStore(), image(), "Data");
    ASSERT_TRUE(data.found) << "the image holds no data volume";
    EXPECT_TRUE(m_server.imageStore().read(image(), data.offset, kDataSize) ==
                dataSnapshotBytes(snapshot))
        << "the data volume's copy differs from the snapshot";
    const std::vector<std::string> violations = m_server.imageStore().violations();
    EXPECT_TRUE(violations.empty()) << violations.front();

    // One attempt of the image: every stream message names its first working
    // image or the final image, and no working image was cancelled.
    for (const PObject &message : m_server.imageStore().messages()) {
        const std::string name = message["image_name"].asString();
        EXPECT_TRUE(name.empty() || name == image() || name.find("_0.img") != std::string::npos)
            << "a stream message names " << name;
        EXPECT_FALSE(message.hasMember("cancel")) << message.toString();
    }
    // One run of the backup's steps: the device was described once, the
    // image started and finished once.
    EXPECT_EQ(m_server.deviceSpecs().size(), 1u);
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH) >= 1; }, 30s))
        << daemonLog();
    EXPECT_EQ(1u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_START));
    EXPECT_EQ(1u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH));
    EXPECT_EQ(0u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH_ERROR));
    // Resumed three times, each on an upload link of its own over TLS.
    const std::vector<PObject> starts = uploadStarts();
    ASSERT_EQ(starts.size(), 1u + kUploadResets) << daemonLog();
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(i != 0, starts[i]["resume"].asBool()) << "start " << i;
    }
    for (const ServerDouble::Connection &connection : m_server.connections()) {
        if (connection.uploadLink) {
            EXPECT_TRUE(connection.tls);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Resets, BackupUploadResetsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "AndTheNextConnection" : "UploadLinkOnly";
                         });

} // namespace
