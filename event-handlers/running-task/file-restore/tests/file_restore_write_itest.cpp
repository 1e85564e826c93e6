// Whole restores through the handler and the server double, with the real
// writing stage: a source tree comes back alike, and a file interrupted by a
// lost link is continued from its temporary file.
#include "event-handlers/running-task/file-restore/tests/file_restore_rig.h"
#include "event-handlers/running-task/file-restore/tests/tree_state.h"

#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "event-handlers/running-task/file-restore/file_restore_write_file_worker.h"

#include "log/activity_log.h"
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
const bool kWriteScaled = (::setenv("HALCYRA_TIME_SCALE", "4", 1), true);
// Bytes in a mebibyte; the file sizes, chunk sizes and resume progress values below are multiples
// of it.
const size_t kWriteMiB = 1024 * 1024;

namespace fs = std::filesystem;
using vanetest::FileRestoreRig;
using vanetest::RestoreSource;

// Sets both times to whole seconds and acts on a symlink itself, not its target; a failed call
// fails the test at this assertion.
void setFileTimes(const std::string &path, time_t atime, time_t mtime) {
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// Runs the file-restore handler against the server double from the rig, with the production
// writing stage in place of a test one.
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
        // The thread reads this flag in a loop while the test thread clears it, so it has to be
        // atomic.
        std::atomic<bool> running{true};
        // Polls every 20 ms, taking up to 100000 logs each time and counting them into m_uploaded.
        std::thread uploader([&] {
            while (running) {
                std::list<LogData> taken;
                UploadLogManager::getInstance()->getUploadResultDetailLog(taken, 100000);
                m_uploaded += taken.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // The thread captures locals by reference, so it is stopped and joined before they go out
        // of scope.
        const EventAction action = runHandler();
        running = false;
        uploader.join();
        return action;
    }

    // Ids of every stored report with their outcomes, and how often each came.
    std::map<uint64_t, std::pair<int, int>> reported() const {
        // Maps each id to (last error seen, number of reports). For example, id 7 reported first
        // with 0 and then with 1 gives {1, 2}, so the count shows a duplicate that the error alone
        // would hide.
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
        // Only types from 6000 to 6999 are kept. A multimap keeps duplicates, so count() shows
        // whether a path was logged twice.
        std::multimap<std::string, int> logs;
        for (const LogData &log : activityLogs()) {
            if (log.type >= 6000 && log.type < 7000) {
                logs.emplace(parse(log.event)["path"].asString(), log.type);
            }
        }
        return logs;
    }

    // Total of logs taken by every runWithUploader call in one test; it is not reset between
    // calls.
    size_t m_uploaded = 0;
};

TEST_F(FileRestoreWriteTest, ASourceTreeComesBackAlike) {
    // Uses the flag, which is always true, so the initializer that sets the time scale is not left
    // as an unused variable.
    ASSERT_TRUE(kWriteScaled);
    // The owner changes and the setuid and setgid bits below are only tried as root; otherwise
    // only the mode bits are compared.
    const bool root = ::geteuid() == 0;
    const std::string s = m_source;
    fs::create_directories(s + "/docs/deep/deeper");
    fs::create_directories(s + "/private");
    // With 4 MiB chunks this file arrives as three chunks: 4, 4 and 2 MiB.
    vanetest::writeFile(s + "/docs/big.bin", vanetest::pattern(10 * kWriteMiB, 3));
    vanetest::writeFile(s + "/docs/empty", "");
    vanetest::writeFile(s + "/docs/deep/deeper/note.txt", "a note");
    vanetest::writeFile(s + "/private/tool", "#!/bin/sh\n");
    // The lengths, 4 and 3, are the value bytes without a trailing NUL. One attribute is on a file
    // and one on a directory, so both kinds are covered.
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
    // Each path gets an mtime one day later than the one before it, and an atime 5000 s after its
    // own mtime. For example, big.bin gets mtime 1500000000 and atime 1500005000, and empty gets
    // mtime 1500086400. No two entries share a time, so a mix-up between them shows.
    time_t when = 1500000000;
    for (const char *path :
         {"/docs/big.bin", "/docs/empty", "/docs/deep/deeper/note.txt", "/private/tool",
          "/docs/deep/deeper", "/docs/deep", "/private", "/docs"}) {
        setFileTimes(s + path, when + 5000, when);
        when += 86400;
    }

    // Compressed 4 MiB chunks, so each chunk has to be expanded before it is written.
    RestoreSource::Script script;
    script.chunkSize = 4 * kWriteMiB;
    script.compression = true;
    serve(script);
    EXPECT_EQ(EVENT_ACTION_DONE, runWithUploader());

    // Both trees are read after the restore: reading the source for the
    // server set its access times, which the restore carried over.
    EXPECT_EQ(vanetest::treeState(m_source), vanetest::treeState(m_target));
    // Eight items: the four files and the four directories docs, docs/deep, docs/deep/deeper and
    // private.
    const std::vector<PObject> items = m_server.restoreSource().items();
    ASSERT_EQ(8u, items.size());
    const auto ids = reported();
    const auto logs = itemLogs();
    // Each item must be reported exactly once with error 0, and logged exactly once with type
    // 6003.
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
    // No log names a path outside the items. Since this test runs only once, every log must also
    // have reached the uploader.
    EXPECT_EQ(items.size(), logs.size());
    EXPECT_EQ(items.size(), m_uploaded);
    // Exactly one check_complete is sent for the whole restore.
    const std::vector<PObject> checks = received("check_complete");
    ASSERT_EQ(1u, checks.size());
    EXPECT_EQ("complete", checks[0]["status"].asString());
}

TEST_F(FileRestoreWriteTest, AFileCutOffByALostLinkIsContinuedFromItsTemporaryFile) {
    // With 4 MiB chunks the 10 MiB file comes as chunks 0, 1 and 2.
    const std::string bytes = vanetest::pattern(10 * kWriteMiB, 9);
    vanetest::writeFile(m_source + "/big.bin", bytes);
    RestoreSource::Script script;
    script.chunkSize = 4 * kWriteMiB;
    // The link drops after the second of three chunks; the second waits
    // until the stage has written the first, however busy the machine.
    script.dropAfter = 2;
    // Chunk 1 is held for up to 60 s or until stallUntil returns true, whichever comes first.
    script.stallAt = 1;
    script.stallFor = std::chrono::seconds(60);
    // True once any regular file under the target holds at least one full chunk. The error_code
    // overloads turn a file vanishing during the scan into a plain false, and the check is tried
    // again later.
    script.stallUntil = [this] {
        std::error_code failure;
        for (fs::recursive_directory_iterator it(m_target, failure), end; !failure && it != end;
             it.increment(failure)) {
            if (it->is_regular_file(failure) && it->file_size(failure) >= 4 * kWriteMiB) {
                return true;
            }
        }
        return false;
    };
    // Keep-alives during the stall keep the link's per-message deadline from running out before
    // the planned drop.
    script.keepAliveEvery = std::chrono::milliseconds(100);
    serve(script);
    // The lost link ends the run as disconnected, not done.
    EXPECT_EQ(EVENT_ACTION_DISCONNECTED, runWithUploader());

    const FileRestoreResumeInfo point =
        BackupDataManager::getInstance()->getFileRestoreResumeInfo();
    // m_target is joined without a separator, so it ends with one.
    EXPECT_EQ(m_target + "big.bin", point.path);
    ASSERT_FALSE(point.temp_path.empty());
    // The stage may have been stopped before it wrote all it had received.
    EXPECT_GE(point.progress, 4 * kWriteMiB);
    // The progress stored is the size of the temporary file, so the next request can continue from
    // its last byte.
    EXPECT_EQ(point.progress, fs::file_size(point.temp_path));
    // The final name appears only once the file is complete.
    EXPECT_FALSE(fs::exists(m_target + "big.bin"));
    // An interrupted item gets no report.
    EXPECT_TRUE(reported().empty());

    // Same chunking as before, but this time no drop and no stall.
    script.dropAfter = -1;
    script.stallAt = -1;
    script.stallUntil = nullptr;
    serve(script);
    // The first run left the shared state marked disconnected; it is cleared before the second
    // run.
    BackupDataManager::getInstance()->setDisconnected(false);
    EXPECT_EQ(EVENT_ACTION_DONE, runWithUploader());

    // Two requests in all. The second carries the stored path and progress as its resume point.
    const std::vector<PObject> requests = received("get_file");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(point.path, requests[1]["resume"]["path"].asString());
    EXPECT_EQ(point.progress, requests[1]["resume"]["progress"].asUInt64());
    // Comparing with == keeps a 10 MiB diff out of the failure message. Equal bytes mean the
    // continued data was appended at the stored progress.
    EXPECT_TRUE(bytes == vanetest::readFile(m_target + "big.bin"));
    EXPECT_FALSE(fs::exists(point.temp_path));
    const auto ids = reported();
    ASSERT_EQ(1u, ids.size());
    EXPECT_EQ(0, ids.begin()->second.first);
    EXPECT_EQ(1, ids.begin()->second.second);
    // One log across both runs: the interrupted run logged nothing for the file.
    EXPECT_EQ((std::multimap<std::string, int>{{m_target + "big.bin", 6003}}), itemLogs());
    // A finished file clears the stored resume point.
    EXPECT_TRUE(BackupDataManager::getInstance()->getFileRestoreResumeInfo().path.empty());
}

TEST_F(FileRestoreWriteTest, ARestoreTheServerCancelsLeavesNoTemporaryFile) {
    const std::string bytes = vanetest::pattern(10 * kWriteMiB, 4);
    vanetest::writeFile(m_source + "/big.bin", bytes);
    RestoreSource::Script script;
    script.chunkSize = 4 * kWriteMiB;
    // The last chunk is long in coming.
    script.stallAt = 2;
    script.stallFor = std::chrono::milliseconds(5000);
    script.keepAliveEvery = std::chrono::milliseconds(100);
    serve(script);
    // The handler runs on another thread, so this thread can cancel it while it is waiting for the
    // chunk.
    std::future<EventAction> running =
        std::async(std::launch::async, [this] { return runWithUploader(); });
    BackupDataManager *state = BackupDataManager::getInstance();
    // 8 MiB is the first two chunks, so by now the temporary file exists and is known.
    ASSERT_TRUE(vanetest::waitUntil(
        [&] { return state->getFileRestoreResumeInfo().progress == 8 * kWriteMiB; }));
    const std::string temp = state->getFileRestoreResumeInfo().temp_path;
    EXPECT_TRUE(fs::exists(temp));

    // The cancel reaches the handler the way a server status update would, as task kTaskId in the
    // canceling state.
    DetailRunningTask cancelled;
    cancelled.id = kTaskId;
    cancelled.type = RunningTask::TYPE_FILE_RESTORE;
    cancelled.status = RUNNING_TASK_CANCELING;
    BackupRestoreEventList::getInstance()->updateEventFromServer({cancelled});

    // Bounded wait, so a handler that ignores the cancel fails the test instead of hanging it.
    ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(20)));
    // A cancelled restore ends as done, not as disconnected.
    EXPECT_EQ(EVENT_ACTION_DONE, running.get());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(state->getFileRestoreResumeInfo().temp_path.empty());
    EXPECT_FALSE(fs::exists(m_target + "big.bin"));
    // A cancelled restore sends no check_complete.
    EXPECT_TRUE(received("check_complete").empty());
}

// A server that sends a chunk that cannot be expanded, claims 2 GiB for one,
// interleaves files or states a size it never sends: each item it started
// ends with one outcome, the rest of the restore goes on, the restore ends
// with the server's verdict logged, and no temporary file is left.
TEST_F(FileRestoreWriteTest, EveryItemEndsWithOneOutcomeWhateverChunksTheServerSends) {
    // With 64 KiB chunks, 100 KiB arrives as 64 + 36 KiB and 150 KiB as 64 + 64 + 22 KiB.
    const size_t kChunk = 64 * 1024;
    const std::map<std::string, std::string> files = {
        {"a.bin", vanetest::pattern(100 * 1024, 1)}, // two chunks
        {"b.bin", vanetest::pattern(100 * 1024, 2)}, // two chunks
        {"c.bin", vanetest::pattern(150 * 1024, 3)}, // three chunks
        {"d.txt", "dee"},
        {"sub/e.txt", "ee"},
    };
    fs::create_directories(m_source + "/sub");
    for (const auto &file : files) {
        vanetest::writeFile(m_source + "/" + file.first, file.second);
    }
    // Builds an alter that swaps the buffer of chunk number `chunk` of any item whose path
    // contains `path` for 64 bytes of 0xff.
    const auto corrupt = [](const char *path, size_t chunk) {
        return [path, chunk](PObject &item, size_t number) {
            if (item["path"].asString().find(path) != std::string::npos && number == chunk) {
                PObject::buffer_type junk;
                junk.assign(std::string(64, '\xff').data(), 64);
                item["buffer"] = PObject(junk);
            }
        };
    };
    struct Case {
        const char *name;
        std::function<void(PObject &, size_t)> alter;
        std::vector<std::pair<std::string, size_t>> order;
        // Outcome of each item the server started (by relative path); an
        // item not named here was never sent.
        std::map<std::string, int> outcomes;
    };
    // The sub directory is an item too, and is expected to be restored with outcome 0.
    const std::map<std::string, int> allRestored = {{"a.bin", 0}, {"b.bin", 0}, {"c.bin", 0},
                                                    {"d.txt", 0}, {"sub", 0},   {"sub/e.txt", 0}};
    // Starts from every item restored and overrides the outcomes of the named paths.
    auto with = [&](std::map<std::string, int> changes) {
        std::map<std::string, int> outcomes = allRestored;
        for (const auto &change : changes) {
            outcomes[change.first] = change.second;
        }
        return outcomes;
    };
    const Case cases[] = {
        {"a middle chunk that is no LZ4 block", corrupt("c.bin", 1), {}, with({{"c.bin", 1}})},
        {"a chunk that claims 2 GiB",
         [](PObject &item, size_t number) {
             if (item["path"].asString().find("a.bin") != std::string::npos && number == 1) {
                 // 2ull << 30 is 2147483648 bytes, stated for a chunk that actually carries at
                 // most 64 KiB.
                 item["length"] = 2ull << 30;
             }
         },
         {},
         with({{"a.bin", 1}})},
        {"files interleaved, the last one abandoned",
         nullptr,
         {{"a.bin", 0}, {"b.bin", 0}, {"a.bin", 1}, {"b.bin", 1}, {"c.bin", 0}},
         {{"a.bin", 1}, {"b.bin", 0}, {"c.bin", 1}}},
        {"sizes larger than the chunks sent, in the middle and at the end",
         [](PObject &item, size_t) {
             const std::string path = item["path"].asString();
             if (path.find("b.bin") != std::string::npos ||
                 path.find("sub/e.txt") != std::string::npos) {
                 // Each stated size is 4096 bytes more than the data sent. sub/e.txt is the case
                 // at the end.
                 item["size"] = item["size"].asUInt64() + 4096;
             }
         },
         {},
         with({{"b.bin", 1}, {"sub/e.txt", 1}})},
    };
    // Each case starts from an empty target and cleared logs. The server double keeps everything
    // from earlier cases, so its reports and checks are counted from the totals taken here.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_target);
        fs::create_directories(m_target);
        LogDB::clearLogs();
        const size_t reportsBefore = m_server.restoreSource().doneIdReports().size();
        const size_t checksBefore = received("check_complete").size();
        RestoreSource::Script script;
        script.chunkSize = kChunk;
        script.compression = true;
        script.alterChunk = c.alter;
        script.chunkOrder = c.order;
        serve(script);
        EXPECT_EQ(EVENT_ACTION_DONE, runWithUploader());

        std::map<uint64_t, std::string> pathOf;
        for (const PObject &item : m_server.restoreSource().items()) {
            // Strips the m_target prefix, leaving the relative path used in the cases.
            pathOf[item["id"].asUInt64()] = item["path"].asString().substr(m_target.size());
        }
        std::map<std::string, int> outcomes;
        std::map<std::string, int> times;
        const std::vector<PObject> reports = m_server.restoreSource().doneIdReports();
        // Only the reports sent during this case are read.
        for (size_t i = reportsBefore; i < reports.size(); ++i) {
            for (const PObject &entry : reports[i].asArray()) {
                const std::string path = pathOf[entry["id"].asUInt64()];
                outcomes[path] = static_cast<int>(entry["error"].asInteger());
                ++times[path];
            }
        }
        EXPECT_EQ(c.outcomes, outcomes);
        std::multimap<std::string, int> logged;
        for (const auto &log : itemLogs()) {
            logged.emplace(log.first.substr(m_target.size()), log.second);
        }
        // Each started item is reported once and logged once: 6003 when restored, 6006 when it
        // failed.
        for (const auto &expected : c.outcomes) {
            SCOPED_TRACE(expected.first);
            EXPECT_EQ(1, times[expected.first]);
            EXPECT_EQ(1u, logged.count(expected.first));
            const auto log = logged.find(expected.first);
            if (log != logged.end()) {
                EXPECT_EQ(expected.second == 0 ? 6003 : 6006, log->second);
            }
            // The sub directory has no content to compare and is skipped here.
            const auto source = files.find(expected.first);
            if (source == files.end()) {
                continue;
            }
            if (expected.second == 0) {
                EXPECT_TRUE(source->second == vanetest::readFile(m_target + expected.first));
            } else {
                // A failed file must not be left under its final name.
                EXPECT_FALSE(fs::exists(m_target + expected.first));
            }
        }
        // No item outside the expected ones is logged.
        EXPECT_EQ(c.outcomes.size(), logged.size());

        const std::vector<PObject> checks = received("check_complete");
        // One check_complete per case, and its status is complete even when some items failed.
        EXPECT_EQ(checksBefore + 1, checks.size());
        if (checks.size() > checksBefore) {
            EXPECT_EQ("complete", checks.back()["status"].asString());
        }
        bool finished = false;
        for (const LogData &log : activityLogs()) {
            finished |= log.type == vanenvk::LOG_RESTORE_FINISH;
        }
        EXPECT_TRUE(finished);
        // No entry of any kind under the target may still carry the temporary prefix.
        for (const auto &entry : fs::recursive_directory_iterator(m_target)) {
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find("HalcyraTemp_"))
                << entry.path();
        }
        EXPECT_TRUE(BackupDataManager::getInstance()->getFileRestoreResumeInfo().temp_path.empty());
    }
}

// A daemon killed after it created a temporary file and before its resume
// point reached the database: the next restore leaves no temporary file of
// ours behind, and removes only those.
TEST_F(FileRestoreWriteTest, TemporaryFilesOfAKilledDaemonAreGoneAfterTheNextRestore) {
    const size_t kChunk = 64 * 1024;
    // With 64 KiB chunks this file arrives as four chunks, the last one 100 bytes long.
    const std::string big = vanetest::pattern(3 * kChunk + 100, 12);
    vanetest::writeFile(m_source + "/a-big.bin", big);
    fs::create_directories(m_source + "/b");
    vanetest::writeFile(m_source + "/b/note.txt", "a note");
    // Lies outside the target and is what the decoy link points at, so it shows the restore left
    // it untouched.
    const std::string outside = m_dir.file("outside.txt");
    vanetest::writeFile(outside, "not the restore's");
    BackupDataManager *state = BackupDataManager::getInstance();

    // rfind(..., 0) == 0 tests for the prefix. symlink_status does not follow links, so the decoy
    // directory and link are not counted.
    auto temporaryFiles = [this] {
        std::vector<std::string> found;
        for (const auto &entry : fs::recursive_directory_iterator(m_target)) {
            if (entry.path().filename().string().rfind("HalcyraTemp_", 0) == 0 &&
                fs::is_regular_file(fs::symlink_status(entry.path()))) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    };
    struct Case {
        const char *name;
        // Stopped after the first of four chunks of a-big.bin, else
        // between writing b/note.txt's only chunk and its rename.
        bool midFile;
    };
    const Case cases[] = {{"a file in several chunks", true}, {"a file in one chunk", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_target);
        // A directory and a symlink that also start with the prefix; they must survive the
        // cleanup.
        fs::create_directories(m_target + "b/HalcyraTemp_folder");
        fs::create_symlink(outside, m_target + "b/HalcyraTemp_link");
        // Clears the stored resume point, so the cleanup has to find the leftover files without
        // it.
        storeFileRestoreResumeInfo(FileRestoreResumeInfo());

        if (c.midFile) {
            // The worker is given only the first of the four chunks and is then destroyed, leaving
            // a temporary file with nothing recorded about it.
            FileRestoreContext context;
            context.setEventInfo(event());
            PObject::buffer_type data;
            data.assign(big.data(), static_cast<unsigned>(kChunk));
            PObject item;
            item["id"] = 900ull;
            item["path"] = m_target + "a-big.bin";
            item["file_type"] = 0;
            item["offset"] = 0ull;
            item["length"] = static_cast<unsigned long long>(kChunk);
            item["size"] = static_cast<unsigned long long>(big.size());
            item["buffer"] = PObject(data);
            // The stage ends without a word, as a killed daemon's would.
            FileRestoreWriteFileWorker(&context).handleObject(item);
            ASSERT_EQ(1u, temporaryFiles().size());
        } else {
            // b/note.txt written, the stage is killed right after it made
            // the temporary file of the next one: a file of a name it drew
            // and saved.
            fs::create_directories(m_target + "b");
            FileRestoreContext context;
            context.setEventInfo(event());
            PObject::buffer_type data;
            data.assign("a note", 6);
            PObject item;
            item["id"] = 901ull;
            item["path"] = m_target + "b/note.txt";
            item["file_type"] = 0;
            item["offset"] = 0ull;
            item["length"] = 6ull;
            item["size"] = 6ull;
            item["buffer"] = PObject(data);
            FileRestoreWriteFileWorker(&context).handleObject(item);
            // Names the worker drew and saved. The last one stands for the temporary file of the
            // next item, which a killed stage would have created.
            const std::vector<std::string> drawn = loadFileRestoreTempNames();
            ASSERT_FALSE(drawn.empty());
            const std::string left = m_target + "b/" + drawn.back();
            // Partial content with a restrictive mode, like a file interrupted mid-write.
            vanetest::writeFile(left, "a no");
            ASSERT_EQ(0, ::chmod(left.c_str(), 0600));
        }
        // A fresh daemon knows only what the database holds.
        state->setFileRestoreResumeInfo(FileRestoreResumeInfo());

        // Plain chunks of the same size. The restore rewrites both files from the start, since no
        // resume point is known.
        RestoreSource::Script script;
        script.chunkSize = kChunk;
        serve(script);
        EXPECT_EQ(EVENT_ACTION_DONE, runWithUploader());

        // Both files are restored whole, and only the regular prefixed files are removed.
        EXPECT_TRUE(big == vanetest::readFile(m_target + "a-big.bin"));
        EXPECT_EQ("a note", vanetest::readFile(m_target + "b/note.txt"));
        EXPECT_EQ(std::vector<std::string>(), temporaryFiles());
        EXPECT_TRUE(fs::is_directory(m_target + "b/HalcyraTemp_folder"));
        EXPECT_TRUE(fs::is_symlink(m_target + "b/HalcyraTemp_link"));
        EXPECT_EQ("not the restore's", vanetest::readFile(outside));
    }
}

} // namespace
