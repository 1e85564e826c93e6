// A file restore through the real daemon in a simulated Mac: the server
// double holds a running restore task and serves a source tree; the daemon
// takes the task, writes the tree into the Mac's folder and reports every
// item once.
#include "event-handlers/running-task/file-restore/tests/tree_state.h"

#include "lib/protocol/pobject.h"
#include "testing/sandbox/mac_sandbox.h"
#include "testing/server/server_double.h"
#include "testing/support/build_paths.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/daemon_process.h"
#include "testing/support/linked_daemon_test.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "testing/support/test_certificates.h"
#include "testing/support/wait.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vanetest::RestoreSource;

const char kPassword[] = "Restore-pw-8841";
const char kDestination[] = "/Users/alice/Restored";
const unsigned long long kRunningTask = 303;
const size_t kMiB = 1024 * 1024;

void setTimes(const std::string &path, time_t atime, time_t mtime) {
    const struct timespec times[2] = {{atime, 0}, {mtime, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

PObject runningRestore(uint64_t totalSize, unsigned totalCount = 8) {
    PObject element;
    element["id"] = kRunningTask;
    element["type"] = 1;
    element["device_id"] = 1;
    element["task_id"] = 7;
    element["version_id"] = 3;
    // Running: the restore starts at once.
    element["status"] = 1;
    PObject &task = element["file_restore_task"];
    task["running_task_id"] = kRunningTask;
    task["source_device_id"] = 1;
    task["task_name"] = "Mac backup";
    task["destination"] = kDestination;
    task["conflict_handle"] = "overwrite";
    task["total_size"] = static_cast<unsigned long long>(totalSize);
    // Items left to restore.
    task["total_count"] = totalCount;
    return element;
}

class FileRestoreDaemonTest : public vanetest::LinkedDaemonTest {
protected:
    FileRestoreDaemonTest() : LinkedDaemonTest(kPassword) {}
    void SetUp() override {
        LinkedDaemonTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            // The restore's info lines show in the daemon's log.
            logInfoOf("event_list=6\nbackup_restore_worker=6\nrunning_task_file_restore=6\n");
        }
    }

    // Serves the tree below `source` as the running restore task.
    void serveRestore(RestoreSource::Script script, const std::string &source, uint64_t totalSize,
                      unsigned totalCount) {
        script.runningTaskId = kRunningTask;
        script.sourceFolder = source;
        script.destination = std::string(kDestination) + "/";
        m_server.restoreSource().setScript(script);
        PObject backupTask;
        backupTask["task_uuid"] = "5d0e-task-0007";
        backupTask["id"] = 7;
        backupTask["name"] = "Mac backup";
        m_server.setTasks({backupTask});
        m_server.setRunningTasks({runningRestore(totalSize, totalCount)});
    }

    // The same in compressed chunks of a MiB, where file message number
    // `stallAt` (from 0) waits, the link kept alive, until `released` holds.
    void serveStalledRestore(const std::string &source, uint64_t totalSize, unsigned totalCount,
                             long stallAt, const std::atomic<bool> &released) {
        RestoreSource::Script script;
        script.chunkSize = kMiB;
        script.compression = true;
        script.stallAt = stallAt;
        script.stallFor = 120s;
        script.stallUntil = [&released] { return released.load(); };
        script.keepAliveEvery = 100ms;
        serveRestore(script, source, totalSize, totalCount);
    }

    // Times each item's id was reported, with its last outcome.
    std::map<std::string, std::pair<int, int>> reportedByPath() const {
        std::map<uint64_t, std::string> pathOf;
        for (const PObject &item : m_server.restoreSource().items()) {
            pathOf[item["id"].asUInt64()] =
                item["path"].asString().substr(std::string(kDestination).size() + 1);
        }
        std::map<std::string, std::pair<int, int>> reported;
        for (const PObject &report : m_server.restoreSource().doneIdReports()) {
            for (const PObject &entry : report.asArray()) {
                auto &seen = reported[pathOf[entry["id"].asUInt64()]];
                ++seen.first;
                seen.second = static_cast<int>(entry["error"].asInteger());
            }
        }
        return reported;
    }

    std::vector<int> activityLogTypes() const {
        std::vector<int> types;
        for (const auto &row :
             dbtest::query(host(kWorkingSpace) + "/log-db.sqlite", "SELECT type FROM log_table")) {
            types.push_back(std::stoi(row[0]));
        }
        return types;
    }

    void expectNoTemporaryFile() {
        for (const auto &entry : fs::recursive_directory_iterator(host("/Users"))) {
            EXPECT_EQ(std::string::npos, entry.path().filename().string().find("HalcyraTemp_"))
                << entry.path();
        }
    }

    // The user's own files in `folder`, beside what a restore writes there:
    // a plain name, names with the prefix of the restore's temporary files
    // or of their very shape and mode, a link and a hard link under such
    // names. By name: the content, or the target of a link.
    std::map<std::string, std::string> plantUserFiles(const std::string &folder) {
        std::map<std::string, std::string> planted = {
            {"notes.txt", "plain"},
            {"HalcyraTemp_notes.txt", "prefixed"},
            {"HalcyraTemp_Ab3dE6-_", "shaped"},
            {"linked.txt", "linked to"},
            {"HalcyraTemp_x9Y8z7W6", "linked.txt"},
            {"original.txt", "hard linked"},
            {"HalcyraTemp_HardLnk0", "hard linked"},
        };
        for (const auto &file : planted) {
            if (file.first != "HalcyraTemp_x9Y8z7W6" && file.first != "HalcyraTemp_HardLnk0") {
                vanetest::writeFile(folder + "/" + file.first, file.second);
            }
        }
        // As the daemon creates its temporary files.
        ::chmod((folder + "/HalcyraTemp_Ab3dE6-_").c_str(), 0600);
        ::chmod((folder + "/original.txt").c_str(), 0600);
        fs::create_symlink("linked.txt", folder + "/HalcyraTemp_x9Y8z7W6");
        fs::create_hard_link(folder + "/original.txt", folder + "/HalcyraTemp_HardLnk0");
        return planted;
    }

    void expectUserFilesKept(const std::string &folder,
                             const std::map<std::string, std::string> &planted) {
        for (const auto &file : planted) {
            SCOPED_TRACE(folder + "/" + file.first);
            const std::string path = folder + "/" + file.first;
            if (file.first == "HalcyraTemp_x9Y8z7W6") {
                EXPECT_TRUE(fs::is_symlink(path) && file.second == fs::read_symlink(path).string());
            } else {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)) &&
                            file.second == vanetest::readFile(path));
            }
        }
        EXPECT_EQ(2u, fs::hard_link_count(folder + "/original.txt"));
    }

    // Runs a restore of two folder levels into the destination, each level
    // holding the user's own files already, and checks that the restore
    // wrote its files and kept every one of the user's.
    void restoreBesideUserFiles(bool destinationIsLink) {
        const std::string s = m_sourceDir.path() + "/tree";
        fs::create_directories(s + "/Documents");
        const std::string big = vanetest::pattern(2 * kMiB + 100, 51);
        vanetest::writeFile(s + "/top.txt", "restored at the top");
        vanetest::writeFile(s + "/Documents/inner.txt", "restored inside");
        vanetest::writeFile(s + "/Documents/big.bin", big);
        std::string real = host(kDestination);
        if (destinationIsLink) {
            real = host("/Users/alice/Elsewhere");
            fs::create_directories(real);
            fs::create_directories(host("/Users/alice"));
            fs::create_symlink("Elsewhere", host(kDestination));
        }
        fs::create_directories(real + "/Documents");
        const auto plantedTop = plantUserFiles(real);
        const auto plantedInner = plantUserFiles(real + "/Documents");

        RestoreSource::Script script;
        script.chunkSize = kMiB;
        serveRestore(script, s, big.size() + 34, 4);
        link();
        ASSERT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 60s)) << m_daemon.log();

        EXPECT_EQ("restored at the top", vanetest::readFile(real + "/top.txt"));
        EXPECT_EQ("restored inside", vanetest::readFile(real + "/Documents/inner.txt"));
        EXPECT_TRUE(big == vanetest::readFile(real + "/Documents/big.bin"));
        expectUserFilesKept(real, plantedTop);
        expectUserFilesKept(real + "/Documents", plantedInner);
        // Nothing of the restore's own is left.
        std::set<std::string> prefixed;
        for (const auto &entry : fs::recursive_directory_iterator(real)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("HalcyraTemp_", 0) == 0) {
                prefixed.insert(name);
            }
        }
        EXPECT_EQ(std::set<std::string>({"HalcyraTemp_Ab3dE6-_", "HalcyraTemp_HardLnk0",
                                         "HalcyraTemp_notes.txt", "HalcyraTemp_x9Y8z7W6"}),
                  prefixed);
    }

    // Kills the daemon while it writes big.bin, three of its six chunks in
    // the temporary file that the saved resume point names, then puts
    // `savedPoint` in place of that point (empty: none was saved) and starts
    // the daemon again; returns the temporary file's path. The restore then
    // starts over.
    std::string restartAfterAKillWithTheSavedPoint(const std::string &savedPoint,
                                                   const std::string &source) {
        fs::create_directories(source);
        vanetest::writeFile(source + "/a.txt", "before");
        vanetest::writeFile(source + "/big.bin", vanetest::pattern(6 * kMiB, 31));
        vanetest::writeFile(source + "/z.txt", "after");
        fs::create_directories(host(kDestination));
        m_killed = false;
        serveStalledRestore(source, 6 * kMiB + 11, 3, 4, m_killed);
        link();
        const std::string db = host(kWorkingSpace) + "/system-db.sqlite";
        const char kPointRow[] = "FROM system_table WHERE key = 'file_restore_resume_info'";
        Json::Value point;
        EXPECT_TRUE(vanetest::waitUntil(
            [&] {
                const auto rows = dbtest::query(db, std::string("SELECT value ") + kPointRow);
                return !rows.empty() && Json::Reader().parse(rows[0][0], point) &&
                       point["progress"].asUInt64() == 3 * kMiB;
            },
            30s))
            << m_daemon.log();
        const std::string temp = host(point["temp_path"].asString());
        EXPECT_TRUE(fs::exists(temp));
        m_daemon.kill();
        m_killed = true;
        if (savedPoint.empty()) {
            dbtest::query(db, std::string("DELETE ") + kPointRow);
        } else {
            dbtest::query(db, "UPDATE system_table SET value = '" + savedPoint +
                                  "' WHERE key = 'file_restore_resume_info'");
        }
        startDaemon();
        EXPECT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 60s)) << m_daemon.log();
        EXPECT_EQ(vanetest::treeState(source), vanetest::treeState(host(kDestination)));
        std::vector<PObject> requests;
        for (const auto &received : requestsOf("restore")) {
            if (received.request["subaction"].asString() == "get_file") {
                requests.push_back(received.request);
            }
        }
        EXPECT_EQ(2u, requests.size());
        if (requests.size() == 2) {
            EXPECT_FALSE(requests[1].hasMember("resume")) << requests[1].toString();
        }
        return temp;
    }

    bool completionChecked() const {
        for (const auto &received : m_server.journal()) {
            if (received.request["action"].asString() == "restore" &&
                received.request["subaction"].asString() == "check_complete") {
                return true;
            }
        }
        return false;
    }

    vanetest::TempDir m_sourceDir;
    // The restore link gives up after 10 s without a message; the usual
    // twentyfold clock makes that 1 s, less than a loaded machine may take to
    // read, compress and send one chunk, and a dropped link starts the stream
    // over (reporting its first items again). Even 5 s (a twofold clock) ran
    // out once while the whole suite ran at twice the cores. These tests are
    // about what is restored and reported, so the link keeps its patience.
    vanetest::ScopedEnv m_linkClock{"HALCYRA_TIME_SCALE", "1"};
    std::atomic<bool> m_killed{false};
};

// The session's periodic token login runs every 3 s here.
class FileRestoreAcrossLoginsTest : public FileRestoreDaemonTest {
protected:
    vanetest::ScopedEnv m_sessionClock{"HALCYRA_TIME_SCALE", "20"};
};

TEST_F(FileRestoreDaemonTest, TheDaemonRestoresATreeAsTheServerHasIt) {
    const std::string s = m_sourceDir.path() + "/tree";
    fs::create_directories(s + "/Documents/Projects/old");
    fs::create_directories(s + "/Library");
    const std::string big = vanetest::pattern(10 * kMiB, 21);
    vanetest::writeFile(s + "/Documents/big.bin", big);
    vanetest::writeFile(s + "/Documents/empty", "");
    vanetest::writeFile(s + "/Documents/Projects/old/plan.txt", "the plan");
    vanetest::writeFile(s + "/Library/helper", "#!/bin/sh\n");
    ASSERT_EQ(0, ::setxattr((s + "/Documents/Projects/old/plan.txt").c_str(), "user.colour",
                            "green", 5, 0));
    ASSERT_EQ(0, ::chown((s + "/Documents").c_str(), 501, 20));
    ASSERT_EQ(0, ::chown((s + "/Documents/big.bin").c_str(), 501, 20));
    ASSERT_EQ(0, ::chown((s + "/Library/helper").c_str(), 0, 80));
    ::chmod((s + "/Library/helper").c_str(), 04750);
    ::chmod((s + "/Documents/empty").c_str(), 0400);
    ::chmod((s + "/Documents/Projects").c_str(), 0711);
    time_t when = 1600000000;
    for (const char *path :
         {"/Documents/big.bin", "/Documents/empty", "/Documents/Projects/old/plan.txt",
          "/Library/helper", "/Documents/Projects/old", "/Documents/Projects", "/Library",
          "/Documents"}) {
        setTimes(s + path, when + 7000, when);
        when += 3600;
    }
    // The user's folder the restore goes to.
    fs::create_directories(host(kDestination));

    RestoreSource::Script script;
    script.chunkSize = 4 * kMiB;
    script.compression = true;
    serveRestore(script, s, big.size() + 18, 8);
    link();

    ASSERT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 60s)) << m_daemon.log();
    EXPECT_EQ(vanetest::treeState(s), vanetest::treeState(host(kDestination)));

    const std::vector<PObject> items = m_server.restoreSource().items();
    ASSERT_EQ(8u, items.size());
    std::map<uint64_t, int> reported;
    for (const PObject &report : m_server.restoreSource().doneIdReports()) {
        for (const PObject &entry : report.asArray()) {
            EXPECT_EQ(0u, entry["error"].asInteger());
            ++reported[entry["id"].asUInt64()];
        }
    }
    std::multimap<std::string, int> logged;
    for (const auto &row : dbtest::query(host(kWorkingSpace) + "/log-db.sqlite",
                                         "SELECT type, event FROM log_table")) {
        const int type = std::stoi(row[0]);
        if (type >= 6000 && type < 7000) {
            Json::Value event;
            Json::Reader().parse(row[1], event);
            logged.emplace(event["path"].asString(), type);
        }
    }
    for (const PObject &item : items) {
        const std::string path = item["path"].asString();
        SCOPED_TRACE(path);
        EXPECT_EQ(1, reported[item["id"].asUInt64()]);
        ASSERT_EQ(1u, logged.count(path));
        EXPECT_EQ(6003, logged.find(path)->second);
    }
    EXPECT_EQ(items.size(), logged.size());
    // Nothing of the restore is left behind, and the daemon said so.
    for (const auto &entry : fs::recursive_directory_iterator(host("/Users"))) {
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("HalcyraTemp_"));
    }
}

TEST_F(FileRestoreDaemonTest, ABadChunkOrAFalseSizeFailsOnlyItsItemAndTheRestoreStillEnds) {
    const std::string s = m_sourceDir.path() + "/tree";
    fs::create_directories(s);
    const std::map<std::string, std::string> files = {
        {"1-bad-chunk.bin", vanetest::pattern(3 * kMiB, 5)},
        {"2-fine.bin", vanetest::pattern(3 * kMiB, 6)},
        {"3-false-size.bin", vanetest::pattern(2 * kMiB, 7)},
        {"4-fine.txt", "after them"},
    };
    for (const auto &file : files) {
        vanetest::writeFile(s + "/" + file.first, file.second);
    }
    fs::create_directories(host(kDestination));
    RestoreSource::Script script;
    script.chunkSize = kMiB;
    script.compression = true;
    script.alterChunk = [](PObject &item, size_t chunk) {
        const std::string path = item["path"].asString();
        if (path.find("1-bad-chunk") != std::string::npos && chunk == 1) {
            PObject::buffer_type junk;
            const std::string bytes(100, '\xff');
            junk.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
            item["buffer"] = PObject(junk);
        }
        if (path.find("3-false-size") != std::string::npos) {
            item["size"] = item["size"].asUInt64() + kMiB;
        }
    };
    script.checkComplete["status"] = "partial";
    serveRestore(script, s, 8 * kMiB + 10, 4);
    PObject result;
    result["job_action"] = "restore";
    result["status"] = "partial";
    m_server.setRunningTaskResult(result);
    link();

    ASSERT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 60s)) << m_daemon.log();
    const auto reported = reportedByPath();
    const std::map<std::string, std::pair<int, int>> expected = {{"1-bad-chunk.bin", {1, 1}},
                                                                 {"2-fine.bin", {1, 0}},
                                                                 {"3-false-size.bin", {1, 1}},
                                                                 {"4-fine.txt", {1, 0}}};
    EXPECT_EQ(expected, reported);
    for (const auto &file : files) {
        SCOPED_TRACE(file.first);
        const std::string restored = host(kDestination) + "/" + file.first;
        if (expected.at(file.first).second == 0) {
            EXPECT_TRUE(file.second == vanetest::readFile(restored));
        } else {
            EXPECT_FALSE(fs::exists(restored));
        }
    }
    ASSERT_TRUE(vanetest::waitUntil([&] {
        const std::vector<int> types = activityLogTypes();
        return std::count(types.begin(), types.end(), 1208) == 1;
    })) << "the server's verdict, partially restored, is logged";
    expectNoTemporaryFile();

    // The server, told the outcome, ends its running task: the Mac stops
    // showing a restore.
    m_server.setRunningTasks({});
    PObject resultEvent;
    resultEvent["action"] = "get_running_task_result";
    resultEvent["id"] = 41ull;
    m_server.raiseHasEvent({resultEvent});
    EXPECT_TRUE(vanetest::waitUntil([&] {
        return ask(R"({"action": "get_status"})")["status"].asInteger() == 0x2000u;
    })) << m_daemon.log();
}

TEST_F(FileRestoreDaemonTest, ADaemonKilledMidFileContinuesItAfterItsRestartAndLosesNothing) {
    const std::string s = m_sourceDir.path() + "/tree";
    fs::create_directories(s);
    const std::string big = vanetest::pattern(6 * kMiB, 31);
    vanetest::writeFile(s + "/a.txt", "before");
    vanetest::writeFile(s + "/big.bin", big);
    vanetest::writeFile(s + "/z.txt", "after");
    fs::create_directories(host(kDestination));
    std::atomic<bool> killed{false};
    // Messages: a.txt, then big.bin in six chunks; the fourth chunk waits
    // until the daemon is gone.
    serveStalledRestore(s, big.size() + 11, 3, 4, killed);
    link();

    // The resume point the daemon saved names the temporary file as it
    // stands: three chunks written.
    const std::string db = host(kWorkingSpace) + "/system-db.sqlite";
    Json::Value point;
    ASSERT_TRUE(vanetest::waitUntil(
        [&] {
            const auto rows = dbtest::query(
                db, "SELECT value FROM system_table WHERE key = 'file_restore_resume_info'");
            return !rows.empty() && Json::Reader().parse(rows[0][0], point) &&
                   point["progress"].asUInt64() == 3 * kMiB;
        },
        30s))
        << m_daemon.log();
    const std::string temp = host(point["temp_path"].asString());
    ASSERT_TRUE(fs::exists(temp));
    m_daemon.kill();
    killed = true;

    startDaemon();
    ASSERT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 60s)) << m_daemon.log();
    EXPECT_EQ(vanetest::treeState(s), vanetest::treeState(host(kDestination)));
    std::vector<PObject> requests;
    for (const auto &received : requestsOf("restore")) {
        if (received.request["subaction"].asString() == "get_file") {
            requests.push_back(received.request);
        }
    }
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(std::string(kDestination) + "/big.bin", requests[1]["resume"]["path"].asString());
    EXPECT_EQ(3 * kMiB, requests[1]["resume"]["progress"].asUInt64());
    const auto reported = reportedByPath();
    ASSERT_EQ(3u, reported.size());
    for (const auto &entry : reported) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(0, entry.second.second);
    }
    EXPECT_EQ(1, reported.at("big.bin").first);
    EXPECT_FALSE(fs::exists(temp));
    expectNoTemporaryFile();
}

// Files of the user's beside a restore are the user's, whatever their names:
// only a temporary file the daemon itself made and left is ever removed.
TEST_F(FileRestoreDaemonTest, ARestoreKeepsTheUsersFilesThatLookLikeItsTemporaryFiles) {
    restoreBesideUserFiles(false);
}

TEST_F(FileRestoreDaemonTest, ARestoreThroughALinkedDestinationKeepsTheUsersFilesToo) {
    restoreBesideUserFiles(true);
}

// Killed before the resume point naming its temporary file was saved, the
// daemon still knows that file for its own and removes it when the restore
// starts over.
TEST_F(FileRestoreDaemonTest, ATemporaryFileAKilledDaemonLeftUnnamedIsRemovedByItsNextRun) {
    const std::string temp = restartAfterAKillWithTheSavedPoint("", m_sourceDir.path() + "/tree");
    EXPECT_FALSE(fs::exists(temp));
    expectNoTemporaryFile();
}

// A saved resume point nested deeper than any real one behind a comment that
// holds a quote is refused, not taken: the restore starts over.
TEST_F(FileRestoreDaemonTest, ASavedResumePointNestedTooDeepBehindACommentIsRefused) {
    const std::string deep = std::string(900, '[') + std::string(900, ']');
    const std::string point =
        "/* \" */ {\"running_task_id\": " + std::to_string(kRunningTask) + ", \"path\": \"" +
        kDestination + "/big.bin\", \"temp_path\": \"\", \"progress\": 0, \"note\": " + deep + "}";
    const std::string temp =
        restartAfterAKillWithTheSavedPoint(point, m_sourceDir.path() + "/tree");
    EXPECT_NE(std::string::npos,
              m_daemon.log().find(
                  "Ignored a file restore's resume record: nested deeper than 128 levels"))
        << m_daemon.log();
    EXPECT_FALSE(fs::exists(temp));
    expectNoTemporaryFile();
}

// The session logs in again with its token every minute while a restore
// may run for hours: a login that finds the link unchanged leaves the
// restore's own link alone, so the stream is neither cut nor started over.
TEST_F(FileRestoreAcrossLoginsTest, ARestoreKeepsItsLinkWhileTheSessionLogsInAgain) {
    const std::string s = m_sourceDir.path() + "/tree";
    fs::create_directories(s + "/Documents");
    vanetest::writeFile(s + "/Documents/big.bin", vanetest::pattern(3 * kMiB, 41));
    vanetest::writeFile(s + "/Documents/z.txt", "after");
    fs::create_directories(host(kDestination));
    std::atomic<bool> loggedInAgain{false};
    // Messages: the folder, then big.bin in three chunks; the second chunk
    // waits until the session has logged in twice more.
    serveStalledRestore(s, 3 * kMiB + 5, 3, 2, loggedInAgain);
    link();

    ASSERT_TRUE(
        m_server.waitUntil([&] { return m_server.restoreSource().fileMessagesSent() >= 2; }, 60s))
        << m_daemon.log();
    const size_t logins = requestsOf("auth").size();
    ASSERT_TRUE(m_server.waitUntil([&] { return requestsOf("auth").size() >= logins + 2; }, 60s))
        << m_daemon.log();
    loggedInAgain = true;

    ASSERT_TRUE(m_server.waitUntil([&] { return completionChecked(); }, 60s)) << m_daemon.log();
    EXPECT_EQ(vanetest::treeState(s), vanetest::treeState(host(kDestination)));
    size_t streams = 0;
    for (const auto &received : requestsOf("restore")) {
        streams += received.request["subaction"].asString() == "get_file";
    }
    EXPECT_EQ(1u, streams) << m_daemon.log();
    const std::map<std::string, std::pair<int, int>> expected = {
        {"Documents", {1, 0}}, {"Documents/big.bin", {1, 0}}, {"Documents/z.txt", {1, 0}}};
    EXPECT_EQ(expected, reportedByPath());
}

} // namespace
