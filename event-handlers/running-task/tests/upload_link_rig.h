/*
 * Builds a test base whose backup context already holds an open upload link to a local server
 * double, plus a helper that lays out replay-file bytes. SetUp points the process at a temporary
 * root, trusts the test CA and fills the process-wide backup state. It then connects one slot,
 * sends the upload_block request, requires a successful reply and stores the client and slot in
 * `context`. The backup controller's hooks are swapped for lambdas that record into
 * `fullBackupSet`, `stream` and `disconnected`, and TearDown puts the saved hooks and global state
 * back. Tests read what the double received through `linkMessages`.
 */
#pragma once

// A backup's upload link to the server double as the image steps find it: a
// sandbox root, the system database, the link's client and slot in the
// context (the block upload already accepted on it), the encrypted link of
// the connection manager pointed at the double for other requests, and the
// backup controller's binding caught by the test.

#include "backup_buffer/stream_helper.h"
#include "event-handlers/running-task/run_pipeline_job.h"
#include "event-handlers/running-task/tests/job_test_support.h"
#include "lib/channel/channel.h"
#include "lib/connection/connection.h"
#include "lib/connection/connection_manager.h"
#include "lib/connection/protocol_client.h"
#include "lib/protocol/pstream.h"
#include "platform/mac/paths.h"
#include "system-db/backup_context.h"
#include "system-db/backup_data_manager.h"
#include "testing/server/image_store.h"
#include "testing/server/server_double.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace jobtest {

// One record of a replay file; `declared` overrides the length field.
struct ReplayRecord {
    uint64_t offset = 0;
    std::string data;
    // UINT64_MAX is the sentinel for taking the length from `data.size()`. Any other value is
    // written as is, so a test can make the length field disagree with the bytes that follow.
    uint64_t declared = UINT64_MAX;
};

// Each record becomes 4112 bytes: the offset in bytes 0–7 and the length in bytes 8–15, then the
// data from byte 16 and zeros to the end. Both numbers are little-endian on any host because they
// are cut out by shifts. Example: offset 0x1000 with data "ab" gives byte 1 = 0x10, byte 8 = 2 and
// "ab" at bytes 16–17. Records are concatenated in the order given.
inline std::string replayBytes(const std::vector<ReplayRecord> &records) {
    std::string out;
    for (const ReplayRecord &record : records) {
        std::string bytes(4112, '\0');
        const uint64_t length =
            record.declared == UINT64_MAX ? record.data.size() : record.declared;
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<char>(record.offset >> (8 * i));
            bytes[8 + i] = static_cast<char>(length >> (8 * i));
        }
        // Data longer than the 4096 bytes after the header makes replace extend the string, so
        // that record grows past 4112 bytes.
        bytes.replace(16, record.data.size(), record.data);
        out += bytes;
    }
    return out;
}

class UploadLinkTest : public JobDbTest {
protected:
    static constexpr uint64_t kGiB = 1073741824ULL;
    // A container of the smallest class: its disk is 164282499072 bytes.
    static constexpr uint64_t kSmallDisk = 164282499072ULL;

    void SetUp() override {
        JobDbTest::SetUp();
        // HALCYRA_ROOT points at the test's temporary folder until m_root is reset in TearDown.
        m_root = std::make_unique<vanetest::ScopedEnv>("HALCYRA_ROOT", m_dir.path());
        std::filesystem::create_directories(m_dir.file("tmp"));
        // The stream's local read cache lives there.
        std::filesystem::create_directories(m_dir.file("Library/Norvane/Halcyra/Halcyra_Reserved"));
        std::filesystem::create_directories(resources() + "/replay_file");
        // The link's TLS has to accept the double's certificate, which the test CA in m_certs
        // issued.
        Channel::SetVerifyCAPath(m_certs.caFile);
        // BackupDataManager is one process-wide instance, so every flag set here is put back in
        // TearDown to keep tests independent.
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("tok-upload-secret");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        state->setRunningTaskAbort(false);
        ConnectionInfo info;
        info.server_name = "backup.test";
        info.server_ip = "127.0.0.1";
        info.server_port = m_server.port();
        info.qv_id = "server-double";
        // Requests that go through the connection manager, not through the link built below, also
        // reach the double.
        ConnectionManager::getInstance().setConnectionInfo(info, ProxyInfo());

        m_link = Connection(info, ProxyInfo(), false, 2);
        m_client = std::make_unique<ProtocolClient>(m_pstream, m_link);
        // One slot is taken from the link and kept for the whole test; TearDown expires it and
        // hands it back.
        Connection::ChannelStat slot = m_link.pop();
        ASSERT_EQ(0, m_client->PrepareChannelStat(slot));
        PObject start;
        start["action"] = "backup";
        start["subaction"] = "upload_block";
        PObject reply;
        // The request and the reply must both return 0 and the reply must carry success. Otherwise
        // ASSERT aborts SetUp before the context is filled.
        ASSERT_EQ(0, m_client->SendRequest(slot, start, 10, 0));
        ASSERT_EQ(0, m_client->RecvResponse(slot, reply, 10));
        ASSERT_TRUE(reply["success"].asBool());
        // The context only borrows the client; m_client owns it and lives until the fixture is
        // destroyed.
        context.setProtocolClient(m_client.get());
        context.setChannelStat(slot);
        context.setTotalBytes(~0ULL);

        BackupRestoreEvent event;
        event.id = 41;
        event.event_type = EVENT_TYPE_BACKUP;
        event.running_task_id = 7001;
        event.snapshot_id = 5;
        // Snapshot id 5 is set on both the event and the snapshot so the two agree.
        context.setEventInfo(event);
        SnapshotInfo snapshot;
        snapshot.id = 5;
        context.setSnapshotInfo(snapshot);

        // A copy of the global hooks is taken before they are overwritten, and TearDown assigns it
        // back.
        m_savedLink = backupControllerLink();
        BackupControllerLink &link = backupControllerLink();
        link.isRunning = [] { return false; };
        link.isInFullBackupSet = [this](const std::string &image) {
            return fullBackupSet.count(image) != 0;
        };
        link.addToFullBackupSet = [this](const std::string &image) { fullBackupSet.insert(image); };
        // The test's onSetStream hook runs first, then `stream` takes ownership of the handed
        // pointer and drops any stream it held.
        link.setStream = [this](DedupEngine::API::StreamHelper *handed) {
            onSetStream();
            stream.reset(handed);
        };
        // `disconnected` is atomic because this hook may be called from the stage's thread.
        link.setDisconnected = [this](bool value) { disconnected = value; };
    }

    void TearDown() override {
        // Restored first, so no hook that captured this stays installed while the fixture is torn
        // down.
        backupControllerLink() = m_savedLink;
        stream.reset();
        Connection::ChannelStat slot = context.getChannelStat();
        slot.setExpired();
        m_link.push(slot);
        ConnectionManager::getInstance().clearConnectionInfo();
        BackupDataManager *state = BackupDataManager::getInstance();
        state->setToken("");
        state->setDisconnected(false);
        state->setServiceAbort(false, ABORT_REASON_NONE);
        state->setRunningTaskAbort(false);
        m_root.reset();
        JobDbTest::TearDown();
    }

    static std::string resources() { return Paths::getInstance()->getDaemonFolderPath(); }

    static void writeFile(const std::string &path, const std::string &bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    // The replay file of the smallest disk class.
    static void writeSmallReplay(const std::string &bytes) {
        writeFile(resources() + "/replay_file/128_replay_file", bytes);
    }

    // 100 GiB here is 107374182400 bytes.
    static APFSContainer smallContainer() {
        APFSContainer container;
        container.uuid = "C0FFEE00-0000-4000-8000-000000000001";
        container.total_size = 100 * kGiB;
        return container;
    }

    // Upload-link entries of the journal that hold this key.
    std::vector<PObject> linkMessages(const std::string &key) const {
        std::vector<PObject> found;
        for (const auto &received : m_server.uploadLinkJournal()) {
            if (received.request.hasMember(key)) {
                found.push_back(received.request);
            }
        }
        return found;
    }

    // Called on the stage's thread before the stream is taken.
    std::function<void()> onSetStream = [] {};

    // Members are built in declaration order: m_certs writes its files under m_dir before m_server
    // reads certFile and keyFile, so these two must stay in this order.
    vanetest::TestCertificates m_certs =
        vanetest::TestCertificates::make(m_dir.path(), "backup.test", {"backup.test"});
    vanetest::ServerDouble m_server{m_certs.certFile, m_certs.keyFile};
    BackupContext context;
    RunPipelineJob job{nullptr};
    std::unique_ptr<DedupEngine::API::StreamHelper> stream;
    std::set<std::string> fullBackupSet;
    std::atomic<bool> disconnected{false};

private:
    std::unique_ptr<vanetest::ScopedEnv> m_root;
    Connection m_link;
    PStream m_pstream;
    std::unique_ptr<ProtocolClient> m_client;
    BackupControllerLink m_savedLink;
};

} // namespace jobtest
