// Whole restores through the handler and the server double, with the real
// writing stage: a source tree comes back alike, and a file interrupted by a
// lost link is continued from its temporary file.
#include "event-handlers/running-task/file-restore/tests/file_restore_rig.h"
#include "event-handlers/running-task/file-restore/tests/tree_state.h"

#include "service/running_task.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/wait.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace {

// Every fixed wait of these tests runs four times faster: short, with room
// for a busy machine (the link's deadline for each message is 2.5 s here).
const bool kScaled = (::setenv("HALCYRA_TIME_SCALE", "4", 1), true);
const size_t kMiB = 1024 * 1024;

namespace fs = std::filesystem;
using vanetest::FileRestoreRig;
using vanetest::RestoreSource;

void setTimes(const std::string &path, time_t atime, time_t mtime) {
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

class FileRestoreWriteTest : public FileRestoreRig {
protected:
    void SetUp() override {
        FileRestoreRig::SetUp();
        // The real writing stage.
        FileRestoreHandler::setWriteStageFactory(nullptr);
    }

    // The handler, with an uploader that takes the per-item logs away as
    // the daemon's does; the last report waits for it.
    EventAction runWithUploader() {
        std::atomic<bool> running{true};
        std::thread uploader([&] {
            while (running) {
                std::list<LogData> taken;
                UploadLogManager::getInstance()->getUploadResultDetailLog(taken, 100000);
                m_uploaded += taken.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const EventAction action = runHandler();
        running = false;
        uploader.join();
        return action;
    }

    // Ids of every stored report with their outcomes, and how often each came.
    std::map<uint64_t, std::pair<int, int>> reported() const {
        std::map<uint64_t, std::pair<int, int>> ids;
        for (const PObject &report : m_server.restoreSource().doneIdReports()) {
            for (const PObject &entry : report.asArray()) {
                auto &seen = ids[entry["id"].asUInt64()];
                seen.first = static_cast<int>(entry["error"].asInteger());
                ++seen.second;
            }
        }
        return ids;
    }

    // Running-task logs by the path they name.
    std::multimap<std::string, int> itemLogs() const {
        std::multimap<std::string, int> logs;
        for (const LogData &log : activityLogs()) {
            if (log.type >= 6000 && log.type < 7000) {
                logs.emplace(parse(log.event)["path"].asString(), log.type);
            }
        }
        return logs;
    }

    size_t m_uploaded = 0;
};

TEST_F(FileRestoreWriteTest, ASourceTreeComesBackAlike) {
    ASSERT_TRUE(kScaled);
    const bool root = ::geteuid() == 0;
    const std::string s = m_source;
    fs::create_directories(s + "/docs/deep/deeper");
    fs::create_directories(s + "/private");
    vanetest::writeFile(s + "/docs/big.bin", vanetest::pattern(10 * kMiB, 3));
    vanetest::writeFile(s + "/docs/empty", "");
    vanetest::writeFile(s + "/docs/deep/deeper/note.txt", "a note");
    vanetest::writeFile(s + "/private/tool", "#!/bin/sh\n");
    ASSERT_EQ(0, ::setxattr((s + "/docs/deep/deeper/note.txt").c_str(), "user.tag", "blue", 4, 0));
    ASSERT_EQ(0, ::setxattr((s + "/docs/deep").c_str(), "user.folder", "yes", 3, 0));
    ::chmod((s + "/docs/empty").c_str(), 0444);
    ::chmod((s + "/docs/deep/deeper/note.txt").c_str(), 0640);
    if (root) {
        ASSERT_EQ(0, ::chown((s + "/private").c_str(), 501, 20));
        ASSERT_EQ(0, ::chown((s + "/private/tool").c_str(), 501, 20));
        ASSERT_EQ(0, ::chown((s + "/docs/big.bin").c_str(), 0, 80));
    }
    // After the owner: a change of owner clears these bits.
    ::chmod((s + "/private/tool").c_str(), root ? 06755 : 0755);
    ::chmod((s + "/private").c_str(), 0700);
    ::chmod((s + "/docs/deep/deeper").c_str(), 0555);
    time_t when = 1500000000;
    for (const char *path :
         {"/docs/big.bin", "/docs/empty", "/docs/deep/deeper/note.txt", "/private/tool",
          "/docs/deep/deeper", "/docs/deep", "/private", "/docs"}) {
        setTimes(s + path, when + 5000, when);
        when += 86400;
    }

    RestoreSource::Script script;
    script.chunkSize = 4 * kMiB;
    script.compression = true;
    serve(script);
    EXPECT_EQ(EVENT_ACTION_DONE, runWithUploader());

    // Both trees are read after the restore: reading the source for the
    // server set its access times, which the restore carried over.
    EXPECT_EQ(vanetest::treeState(m_source), vanetest::treeState(m_target));
    const std::vector<PObject> items = m_server.restoreSource().items();
    ASSERT_EQ(8u, items.size());
    const auto ids = reported();
    const auto logs = itemLogs();
    for (const PObject &item : items) {
        SCOPED_TRACE(item["path"].asString());
        const auto id = ids.find(item["id"].asUInt64());
        ASSERT_NE(ids.end(), id);
        EXPECT_EQ(0, id->second.first);
        EXPECT_EQ(1, id->second.second);
        EXPECT_EQ(1u, logs.count(item["path"].asString()));
        const auto log = logs.find(item["path"].asString());
        ASSERT_NE(logs.end(), log);
        EXPECT_EQ(6003, log->second);
    }
    EXPECT_EQ(items.size(), logs.size());
    EXPECT_EQ(items.size(), m_uploaded);
    const std::vector<PObject> checks = received("check_complete");
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ("complete", checks[0]["status"].asString());
}

TEST_F(FileRestoreWriteTest, AFileCutOffByALostLinkIsContinuedFromItsTemporaryFile) {
    const std::string bytes = vanetest::pattern(10 * kMiB, 9);
    vanetest::writeFile(m_source + "/big.bin", bytes);
    RestoreSource::Script script;
    script.chunkSize = 4 * kMiB;
    // The link drops after the second of three chunks; the second waits
    // until the stage has written the first, however busy the machine.
    script.dropAfter = 2;
    script.stallAt = 1;
    script.stallFor = std::chrono::seconds(60);
    script.stallUntil = [this] {
        std::error_code failure;
        for (fs::recursive_directory_iterator it(m_target, failure), end; !failure && it != end;
             it.increment(failure)) {
            if (it->is_regular_file(failure) && it->file_size(failure) >= 4 * kMiB) {
                return true;
            }
        }
        return false;
    };
    script.keepAliveEvery = std::chrono::milliseconds(100);
    serve(script);
    EXPECT_EQ(EVENT_ACTION_DISCONNECTED, runWithUploader());

    const FileRestoreResumeInfo point =
        BackupDataManager::getInstance()->getFileRestoreResumeInfo();
    EXPECT_EQ(m_target + "big.bin", point.path);
    ASSERT_FALSE(point.temp_path.empty());
    // The stage may have been stopped before it wrote all it had received.
    EXPECT_GE(point.progress, 4 * kMiB);
    EXPECT_EQ(point.progress, fs::file_size(point.temp_path));
    EXPECT_FALSE(fs::exists(m_target + "big.bin"));
    EXPECT_TRUE(reported().empty());

    script.dropAfter = -1;
    script.stallAt = -1;
    script.stallUntil = nullptr;
    serve(script);
    BackupDataManager::getInstance()->setDisconnected(false);
    EXPECT_EQ(EVENT_ACTION_DONE, runWithUploader());

    const std::vector<PObject> requests = received("get_file");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(point.path, requests[1]["resume"]["path"].asString());
    EXPECT_EQ(point.progress, requests[1]["resume"]["progress"].asUInt64());
    EXPECT_TRUE(bytes == vanetest::readFile(m_target + "big.bin"));
    EXPECT_FALSE(fs::exists(point.temp_path));
    const auto ids = reported();
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ(0, ids.begin()->second.first);
    EXPECT_EQ(1, ids.begin()->second.second);
    EXPECT_EQ((std::multimap<std::string, int>{{m_target + "big.bin", 6003}}), itemLogs());
    EXPECT_TRUE(BackupDataManager::getInstance()->getFileRestoreResumeInfo().path.empty());
}

TEST_F(FileRestoreWriteTest, ARestoreTheServerCancelsLeavesNoTemporaryFile) {
    const std::string bytes = vanetest::pattern(10 * kMiB, 4);
    vanetest::writeFile(m_source + "/big.bin", bytes);
    RestoreSource::Script script;
    script.chunkSize = 4 * kMiB;
    // The last chunk is long in coming.
    script.stallAt = 2;
    script.stallFor = std::chrono::milliseconds(5000);
    script.keepAliveEvery = std::chrono::milliseconds(100);
    serve(script);
    std::future<EventAction> running =
        std::async(std::launch::async, [this] { return runWithUploader(); });
    BackupDataManager *state = BackupDataManager::getInstance();
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return state->getFileRestoreResumeInfo().progress == 8 * kMiB; }));
    const std::string temp = state->getFileRestoreResumeInfo().temp_path;
    EXPECT_TRUE(fs::exists(temp));

    DetailRunningTask cancelled;
    cancelled.id = kTaskId;
    cancelled.type = RunningTask::TYPE_FILE_RESTORE;
    cancelled.status = RUNNING_TASK_CANCELING;
    BackupRestoreEventList::getInstance()->updateEventFromServer({cancelled});

    ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(EVENT_ACTION_DONE, running.get());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(state->getFileRestoreResumeInfo().temp_path.empty());
    EXPECT_FALSE(fs::exists(m_target + "big.bin"));
    EXPECT_TRUE(received("check_complete").empty());
}

} // namespace
