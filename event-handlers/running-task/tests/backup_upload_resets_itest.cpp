// A backup with the task's "encryption" on, through a loopback proxy that
// resets the upload link in the middle of the image, in a full and in an
// incremental: each time the image's stream pauses, the link comes back and
// the stream resumes inside the same image attempt from what the server
// holds, without waiting for the event's disconnect time-out and without
// starting the image over.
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
#include <ostream>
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

// Where the resets fall: in a full backup, or in an incremental after an
// undisturbed full, with 5 % of the data volume's blocks rewritten in between;
// and whether the proxy also resets the connection opened next after each
// reset of the upload link (the new link's TLS handshake, or a request beside
// the stream) as soon as it carries anything.
struct UploadResetsCase {
    const char *name;
    bool incremental;
    bool resetNextConnection;
};

const UploadResetsCase kUploadResetsCases[] = {
    {"UploadLinkOnly", false, false},
    {"AndTheNextConnection", false, true},
    {"InAnIncremental", true, false},
};

void PrintTo(const UploadResetsCase &c, std::ostream *out) {
    *out << c.name;
}

class BackupUploadResetsTest : public vanetest::SmallStorageBackupFixture,
                               public ::testing::WithParamInterface<UploadResetsCase> {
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
        if (!GetParam().incremental) {
            options = resetting(options);
        }
        m_proxy = std::make_unique<vanetest::ProxyDouble>(options);
    }

    // `options` resetting the upload link of the image under test.
    static vanetest::ProxyDoubleOptions resetting(vanetest::ProxyDoubleOptions options) {
        options.resets = kUploadResets;
        options.uploadBytes = uploadBytes();
        options.resetSpacing = 5s;
        options.resetNextConnection = GetParam().resetNextConnection;
        // The image's upload lasts long enough for three resets 5 s apart:
        // a full carries the 16 MiB volume, an incremental the 5 % of it
        // that changed.
        options.bytesPerSecond = GetParam().incremental ? 32u << 10 : 1u << 20;
        return options;
    }

    // What a connection carries from the daemon before it counts as the
    // upload link: in a full, past the layout's writes, among the data
    // volume's; in an incremental, among the changed blocks.
    static uint64_t uploadBytes() { return GetParam().incremental ? 64u << 10 : 2u << 20; }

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
            resets += connection.reset && (connection.armed >= uploadBytes()) == upload;
        }
        return resets;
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
    size_t runs = 1;
    if (GetParam().incremental) {
        // The base: a full, undisturbed.
        ASSERT_TRUE(startBackupNow(1)) << daemonLog();
        ASSERT_TRUE(completionChecked(1)) << daemonLog();
        ASSERT_TRUE(
            m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
            << daemonLog();
        ASSERT_TRUE(vanetest::waitUntil(
            [&] { return reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH) >= 1; }, 30s))
            << daemonLog();
        // The Mac's users rewrite 5 % of the data volume's blocks; the server
        // holds version 1 as the base of the next.
        rewriteBlocks(20);
        m_server.setBaseVersion(kResetTaskId, 1);
        m_server.imageStore().startVersion(image(), 1);
        m_proxy->arm(resetting({}));
        runs = 2;
    }
    const size_t journalBefore = m_server.journal().size();
    const size_t messagesBefore = m_server.imageStore().messages().size();
    const std::set<std::string> before = snapshots();
    ASSERT_TRUE(startBackupNow(runs)) << daemonLog();
    ASSERT_TRUE(completionChecked(runs)) << daemonLog();
    ASSERT_TRUE(m_server.waitUntil([&] { return m_server.imageStore().committed(image()); }, 30s))
        << daemonLog();
    EXPECT_EQ(resetsDone(true), kUploadResets) << daemonLog();
    EXPECT_EQ(resetsDone(false), GetParam().resetNextConnection ? kUploadResets : 0u);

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
    const std::vector<PObject> messages = m_server.imageStore().messages();
    for (size_t i = messagesBefore; i < messages.size(); ++i) {
        const std::string name = messages[i]["image_name"].asString();
        EXPECT_TRUE(name.empty() || name == image() || name.find("_0.img") != std::string::npos)
            << "a stream message names " << name;
        EXPECT_FALSE(messages[i].hasMember("cancel")) << messages[i].toString();
    }
    // One run of the backup's steps: the device was described once, the
    // image started and finished once, an incremental as one.
    EXPECT_EQ(m_server.backupTasks().size(), runs) << "a run was registered again";
    EXPECT_EQ(m_server.deviceSpecs().size(), runs);
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH) >= runs; }, 30s))
        << daemonLog();
    EXPECT_EQ(runs, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_START));
    EXPECT_EQ(runs, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH));
    EXPECT_EQ(0u, reported(vanenvk::LOG_PC_UPLOAD_VOLUME_FINISH_ERROR));
    EXPECT_EQ(0u, reported(vanenvk::LOG_PC_MAC_FALLBACK_FULL_BACKUP));
    if (GetParam().incremental) {
        EXPECT_EQ(1, m_server.backupTasks()[1]["base_version_id"].asInt32());
        // Only what changed travelled, replays included: far less than the
        // volume.
        uint64_t sent = 0;
        for (size_t i = messagesBefore; i < messages.size(); ++i) {
            if (messages[i]["type"].asString() == "send") {
                sent += messages[i]["length"].asUInt64();
            }
        }
        EXPECT_LT(sent, kDataSize / 4);
    }
    // Resumed three times, each on an upload link of its own over TLS.
    const std::vector<PObject> starts = uploadStartsSince(journalBefore);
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

INSTANTIATE_TEST_SUITE_P(Resets, BackupUploadResetsTest, ::testing::ValuesIn(kUploadResetsCases),
                         [](const ::testing::TestParamInfo<UploadResetsCase> &info) {
                             return info.param.name;
                         });

} // namespace
