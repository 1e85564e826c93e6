// The writing stage on its own, fed item maps directly: outcomes of
// conflicts, items that try to leave the restore destination, and the rules
// for chunks of one file.
#include "event-handlers/running-task/file-restore/file_restore_context.h"
#include "event-handlers/running-task/file-restore/file_restore_resume_store.h"
#include "event-handlers/running-task/file-restore/file_restore_write_file_worker.h"
#include "event-handlers/running-task/file-restore/tests/tree_state.h"

#include "lib/protocol/pobject.h"
#include "log/log-db.h"
#include "log/upload_log_manager.h"
#include "pipeline/std/pipeline_manager.h"
#include "service/backup_restore_event_list.h"
#include "system-db/backup_data_manager.h"
#include "system-db/system-db.h"
#include "testing/support/byte_pattern.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vanetest::readFile;
using vanetest::writeFile;

// Wraps the bytes as a PObject buffer, the value type the stage reads under 'buffer' and, per
// name, under 'xattr'.
PObject buffer(const std::string &bytes) {
    PObject::buffer_type data;
    data.assign(bytes.data(), static_cast<unsigned>(bytes.size()));
    return PObject(data);
}

// Builds a regular-file item (file_type 0) whose length comes from the bytes, so length and buffer
// agree unless a test overrides one. For example, chunk(1, p, "def", 3, 6) is bytes 3 to 5 of a
// 6-byte file.
PObject chunk(uint64_t id, const std::string &path, const std::string &bytes, uint64_t offset,
              uint64_t size) {
    PObject item;
    item["id"] = static_cast<unsigned long long>(id);
    item["path"] = path;
    item["file_type"] = 0;
    item["skip"] = false;
    item["offset"] = static_cast<unsigned long long>(offset);
    item["length"] = static_cast<unsigned long long>(bytes.size());
    item["size"] = static_cast<unsigned long long>(size);
    item["buffer"] = buffer(bytes);
    return item;
}

// Offset 0 and size equal to the byte count, so this one chunk is also the file's last.
PObject wholeFile(uint64_t id, const std::string &path, const std::string &bytes) {
    return chunk(id, path, bytes, 0, bytes.size());
}

// file_type 1, with no offset, length, size or buffer keys.
PObject folder(uint64_t id, const std::string &path) {
    PObject item;
    item["id"] = static_cast<unsigned long long>(id);
    item["path"] = path;
    item["file_type"] = 1;
    item["skip"] = false;
    return item;
}

// Retypes a folder item and adds the error_code string "-5", which the read-failure test expects
// to see logged only for type 2.
PObject ofType(uint64_t id, const std::string &path, int type) {
    PObject item = folder(id, path);
    item["file_type"] = type;
    item["error_code"] = "-5";
    return item;
}

// The names below `root` that look like a temporary file of the restore.
std::vector<std::string> temps(const std::string &root) {
    std::vector<std::string> found;
    // Recursive, so temporaries in nested folders count too; rfind at position 0 matches the
    // prefix only at the start of the name.
    for (const auto &entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind("HalcyraTemp_", 0) == 0) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// One stored log: its type, its event text parsed as JSON, and the 'path' from that JSON.
struct Outcome {
    int type = 0;
    std::string path;
    Json::Value args;
};

class WriteStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, LogDB::initialize(m_dir.file("log-db.sqlite")));
        ASSERT_EQ(0, SystemDB::initialize(m_dir.file("system.db")));
        drainUploads();
        BackupDataManager::getInstance()->setFileRestoreResumeInfo(FileRestoreResumeInfo());
        // A folder beside every destination, holding a file of known content and mode, which the
        // escape tests compare before and after.
        fs::create_directories(m_outside);
        writeFile(m_outside + "/secret", "keep me");
        ::chmod((m_outside + "/secret").c_str(), 0640);
    }
    void TearDown() override {
        // Resume info lives in a singleton, so it is cleared after each test as well as before.
        BackupDataManager::getInstance()->setFileRestoreResumeInfo(FileRestoreResumeInfo());
        BackupRestoreEventList::getInstance()->clearAllEvents();
        drainUploads();
        SystemDB::destroy();
        LogDB::destroy();
    }

    static void drainUploads() {
        std::list<LogData> sink;
        // Only the detail queue is drained; the read-failure test counts what lands in it per
        // case.
        UploadLogManager::getInstance()->getUploadResultDetailLog(sink, 100000);
    }

    // A fresh destination folder with a writing stage for it.
    std::unique_ptr<FileRestoreWriteFileWorker> stage(const std::string &conflict = "overwrite") {
        // Each call makes the next numbered folder (target1, target2, ...), so cases in one test
        // never see each other's files.
        m_target = m_dir.file("target" + std::to_string(++m_targets));
        fs::create_directories(m_target);
        BackupRestoreEvent event;
        event.running_task_id = 77;
        event.destination = m_target;
        event.conflict_handle = conflict;
        // Replaces the context and destroys the previous one. The loops drop the previous writer
        // by scope before calling again, so no writer outlives its context.
        m_context = std::make_unique<FileRestoreContext>();
        m_context->setEventInfo(event);
        return std::make_unique<FileRestoreWriteFileWorker>(m_context.get());
    }

    std::map<uint64_t, RestoreRecordError> doneIds() {
        std::map<uint64_t, RestoreRecordError> ids;
        // Maps each item id the stage marked done to its recorded error.
        m_context->getDoneIds(ids);
        return ids;
    }

    // The running-task logs written so far, oldest first; each read consumes them.
    std::vector<Outcome> outcomes() {
        std::list<LogData> logs;
        LogDB::dumpLogs(logs, 0, -1);
        std::vector<LogData> sorted(logs.begin(), logs.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](const LogData &a, const LogData &b) { return a.id < b.id; });
        std::vector<Outcome> list;
        for (const LogData &log : sorted) {
            // m_lastLog holds the highest id already returned, so each call yields only later
            // logs. It starts at 0 and is not reset by stage(), so logs of earlier cases in the
            // same test stay hidden.
            if (static_cast<int64_t>(log.id) <= m_lastLog) {
                continue;
            }
            m_lastLog = static_cast<int64_t>(log.id);
            Outcome outcome;
            outcome.type = log.type;
            // The log's event text is JSON whose 'path' is the item's path; parse errors are
            // ignored.
            Json::Reader().parse(log.event, outcome.args);
            outcome.path = outcome.args["path"].asString();
            list.push_back(outcome);
        }
        return list;
    }

    vanetest::TempDir m_dir;
    // Declared after m_dir, which must exist before this path is built.
    std::string m_outside = m_dir.file("outside");
    std::string m_target;
    int m_targets = 0;
    int64_t m_lastLog = 0;
    std::unique_ptr<FileRestoreContext> m_context;
};

// Each case prepares the destination and hands one item to a fresh stage under the given conflict
// setting. It then expects exactly one log of the given type for that path, one done id with the
// given error, no leftover temporary file and no resume point.
TEST_F(WriteStageTest, ConflictsEndAsTheConflictHandlingSays) {
    struct Case {
        const char *name;
        std::string conflict;
        std::function<void(const std::string &)> prepare;
        std::function<PObject(const std::string &)> item;
        int type;
        RestoreRecordError error;
        std::function<void(const std::string &)> check;
    };
    // Returns a builder rather than an item because the destination folder differs for each case.
    const auto newFile = [](const std::string &name) {
        return [name](const std::string &t) { return wholeFile(1, t + "/" + name, "new"); };
    };
    const Case cases[] = {
        {"nothing there", "overwrite", [](const std::string &) {}, newFile("a"), 6003,
         RESTORE_RECORD_OK, [](const std::string &t) { EXPECT_EQ("new", readFile(t + "/a")); }},
        {"a file over a file", "overwrite",
         [](const std::string &t) { writeFile(t + "/a", "old content"); }, newFile("a"), 6005,
         RESTORE_RECORD_OK, [](const std::string &t) { EXPECT_EQ("new", readFile(t + "/a")); }},
        {"skip over a file", "skip", [](const std::string &t) { writeFile(t + "/a", "old"); },
         newFile("a"), 6004, RESTORE_RECORD_OK,
         [](const std::string &t) { EXPECT_EQ("old", readFile(t + "/a")); }},
        {"a file over a folder", "overwrite",
         [](const std::string &t) {
             // A non-empty folder sits at the file's name; under overwrite the file takes its
             // place.
             fs::create_directories(t + "/a/inner");
             writeFile(t + "/a/inner/f", "x");
         },
         newFile("a"), 6005, RESTORE_RECORD_OK,
         [](const std::string &t) { EXPECT_EQ("new", readFile(t + "/a")); }},
        {"a folder over a file", "overwrite",
         [](const std::string &t) { writeFile(t + "/d", "x"); },
         [](const std::string &t) { return folder(1, t + "/d"); }, 6005, RESTORE_RECORD_OK,
         [](const std::string &t) { EXPECT_TRUE(fs::is_directory(t + "/d")); }},
        {"an existing folder", "overwrite",
         [](const std::string &t) {
             // An existing folder with content: the folder item logs the same type as a fresh
             // file, and the content stays.
             fs::create_directories(t + "/d");
             writeFile(t + "/d/kept", "x");
         },
         [](const std::string &t) { return folder(1, t + "/d"); }, 6003, RESTORE_RECORD_OK,
         [](const std::string &t) { EXPECT_EQ("x", readFile(t + "/d/kept")); }},
        {"a missing parent", "overwrite", [](const std::string &) {}, newFile("no/a"), 6015,
         RESTORE_RECORD_FAILED, [](const std::string &t) { EXPECT_FALSE(fs::exists(t + "/no")); }},
        {"a missing parent under skip", "skip", [](const std::string &) {}, newFile("no/a"), 6015,
         RESTORE_RECORD_FAILED, [](const std::string &) {}},
        {"a folder with a missing parent", "overwrite", [](const std::string &) {},
         [](const std::string &t) { return folder(1, t + "/no/d"); }, 6015, RESTORE_RECORD_FAILED,
         [](const std::string &) {}},
        {"a parent that is a file", "overwrite",
         [](const std::string &t) { writeFile(t + "/f", "x"); }, newFile("f/a"), 6016,
         RESTORE_RECORD_FAILED, [](const std::string &t) { EXPECT_EQ("x", readFile(t + "/f")); }},
        {"a parent that is a file under skip", "skip",
         [](const std::string &t) { writeFile(t + "/f", "x"); }, newFile("f/a"), 6004,
         RESTORE_RECORD_OK, [](const std::string &) {}},
        {"skip from the server", "overwrite",
         [](const std::string &t) { writeFile(t + "/a", "old"); },
         [](const std::string &t) {
             PObject item = wholeFile(1, t + "/a", "new");
             // The server's skip flag wins over the 'overwrite' setting and logs the same type as
             // the 'skip' conflict.
             item["skip"] = true;
             return item;
         },
         6004, RESTORE_RECORD_OK,
         [](const std::string &t) { EXPECT_EQ("old", readFile(t + "/a")); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = stage(c.conflict);
        c.prepare(m_target);
        const PObject item = c.item(m_target);
        writer->handleObject(item);
        const std::vector<Outcome> logged = outcomes();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ(c.type, logged[0].type);
        EXPECT_EQ(item["path"].asString(), logged[0].path);
        const std::map<uint64_t, RestoreRecordError> expected{{1, c.error}};
        EXPECT_EQ(expected, doneIds());
        // Per the table, the missing-parent and parent-is-a-file types also log the item's parent
        // folder; every other type logs no parent_path.
        if (c.type == 6015 || c.type == 6016) {
            EXPECT_EQ(getParent(item["path"].asString()), logged[0].args["parent_path"].asString());
        } else {
            EXPECT_FALSE(logged[0].args.isMember("parent_path"));
        }
        EXPECT_TRUE(temps(m_target).empty());
        c.check(m_target);
        // An item that ends in one call leaves no resume point behind.
        EXPECT_TRUE(BackupDataManager::getInstance()->getFileRestoreResumeInfo().path.empty());
    }
}

// Each case hands over items that name a place outside the destination, or reach one through a
// link. It expects every log to carry the case's type, every done id to be failed, the outside
// folder unchanged and no temporary file left.
TEST_F(WriteStageTest, ItemsThatWouldLeaveTheDestinationTouchNothingOutsideIt) {
    struct Case {
        const char *name;
        // Builds the items from the destination; may plant links first.
        std::function<std::vector<PObject>(const std::string &)> items;
        // Runs between the first and the second item.
        std::function<void(const std::string &)> between;
        int type;
    };
    // Copied to locals, which the case lambdas capture by reference.
    const std::string outside = m_outside;
    // Two halves of a 6-byte file, sent as chunks at offsets 0 and 3.
    const std::string half1 = "abc";
    const std::string half2 = "def";
    const Case cases[] = {
        {"a '..' component",
         [&](const std::string &t) {
             // The target is m_dir/targetN, so this path names m_dir/outside/evil, a file in the
             // outside folder.
             return std::vector<PObject>{wholeFile(1, t + "/../outside/evil", "x")};
         },
         nullptr, 6006},
        {"a '.' component",
         [&](const std::string &t) { return std::vector<PObject>{folder(1, t + "/./d")}; }, nullptr,
         6006},
        {"an absolute path outside",
         [&](const std::string &) {
             // Both a file and a folder, to cover both kinds of item.
             return std::vector<PObject>{wholeFile(1, outside + "/evil", "x"),
                                         folder(2, outside + "/d")};
         },
         nullptr, 6006},
        {"the destination itself",
         [&](const std::string &t) { return std::vector<PObject>{wholeFile(1, t, "x")}; }, nullptr,
         6006},
        {"a NUL",
         [&](const std::string &t) {
             // Built with an explicit length of 22 so the NUL stays in the path. Read as a C
             // string it would end at "/a", while the full string climbs to the outside folder.
             return std::vector<PObject>{
                 wholeFile(1, t + std::string("/a\0/../../outside/evil", 22), "x")};
         },
         nullptr, 6006},
        {"a parent that links outside",
         [&](const std::string &t) {
             // Each item's parent is a link to the outside folder. The third item names the
             // existing secret through it, and the secret must not change.
             fs::create_directory_symlink(outside, t + "/link");
             return std::vector<PObject>{wholeFile(1, t + "/link/evil", "x"),
                                         folder(2, t + "/link/d"),
                                         wholeFile(3, t + "/link/secret", "changed")};
         },
         nullptr, 6016},
        {"a folder on the way that links outside",
         [&](const std::string &t) {
             // The link sits one level deeper, under a real folder, with a further folder x below
             // it.
             fs::create_directories(t + "/d");
             fs::create_directory_symlink(outside, t + "/d/link");
             return std::vector<PObject>{wholeFile(1, t + "/d/link/x/evil", "x")};
         },
         nullptr, 6016},
        {"a parent swapped for a link between two chunks",
         [&](const std::string &t) {
             // The first chunk starts a temporary file in dir; between the two chunks, dir is
             // moved away.
             fs::create_directories(t + "/dir");
             return std::vector<PObject>{chunk(1, t + "/dir/evil", half1, 0, 6),
                                         chunk(1, t + "/dir/evil", half2, 3, 6)};
         },
         [&](const std::string &t) {
             // dir now names a link to the outside folder, so the second chunk's parent leads out
             // of the destination.
             fs::rename(t + "/dir", t + "/moved");
             fs::create_directory_symlink(outside, t + "/dir");
         },
         6016},
        {"a parent swapped for another folder between two chunks",
         [&](const std::string &t) {
             fs::create_directories(t + "/dir");
             return std::vector<PObject>{chunk(1, t + "/dir/evil", half1, 0, 6),
                                         chunk(1, t + "/dir/evil", half2, 3, 6)};
         },
         [&](const std::string &t) {
             fs::rename(t + "/dir", t + "/moved");
             // dir is now a new real folder, not the one the first chunk wrote into; this case
             // expects a different type from the link case.
             fs::create_directories(t + "/dir");
         },
         6006},
    };
    // Taken once before all cases, since every case must leave the outside folder as it was.
    const std::string before = vanetest::treeState(m_outside, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = stage();
        const std::vector<PObject> items = c.items(m_target);
        for (size_t i = 0; i < items.size(); ++i) {
            // between runs only before the second item, where a swap can land between two chunks.
            if (i == 1 && c.between) {
                c.between(m_target);
            }
            writer->handleObject(items[i]);
        }
        for (const Outcome &outcome : outcomes()) {
            EXPECT_EQ(c.type, outcome.type) << outcome.path;
        }
        // Checks every id present; the map may hold none, one or several.
        for (const auto &id : doneIds()) {
            EXPECT_EQ(RESTORE_RECORD_FAILED, id.second);
        }
        EXPECT_EQ(before, vanetest::treeState(m_outside, false));
        // A refused file leaves no temporary file, wherever its folder went.
        EXPECT_TRUE(temps(m_target).empty());
    }
}

// Links already sit at the destination names, one to the secret file and one to the outside
// folder. They must be replaced by a real file and a real folder, with nothing outside changing.
TEST_F(WriteStageTest, ALinkAtTheDestinationNameIsReplacedNotFollowed) {
    const std::string before = vanetest::treeState(m_outside, false);
    auto writer = stage();
    fs::create_symlink(m_outside + "/secret", m_target + "/file");
    fs::create_directory_symlink(m_outside, m_target + "/dir");
    PObject file = wholeFile(1, m_target + "/file", "restored");
    // 0100600 is a regular file with permissions 0600 in st_mode form; 040700 below is a folder
    // with 0700.
    file["mode"] = 0100600u;
    file["mtime"] = 1600000000u;
    PObject dir = folder(2, m_target + "/dir");
    dir["mode"] = 040700u;
    writer->handleObject(file);
    writer->handleObject(dir);
    // Called after both items, so any folder work deferred until here also runs before the outside
    // tree is compared.
    writer->restoreStackedFolders();

    std::vector<int> types;
    for (const Outcome &outcome : outcomes()) {
        types.push_back(outcome.type);
    }
    // Both items log the type the conflict test gives a file written over an existing file.
    EXPECT_EQ((std::vector<int>{6005, 6005}), types);
    EXPECT_FALSE(fs::is_symlink(m_target + "/file"));
    EXPECT_EQ("restored", readFile(m_target + "/file"));
    EXPECT_FALSE(fs::is_symlink(m_target + "/dir"));
    EXPECT_TRUE(fs::is_directory(m_target + "/dir"));
    EXPECT_EQ(before, vanetest::treeState(m_outside, false));
}

// A 10 MiB file sent as chunks of 4, 4 and 2 MiB at offsets 0, 4 MiB and 8 MiB.
TEST_F(WriteStageTest, AFileInThreeChunksGoesThroughOneTemporaryFileAndIsReportedOnce) {
    auto writer = stage();
    fs::create_directories(m_target + "/docs");
    const std::string path = m_target + "/docs/big.bin";
    const uint64_t mib = 1024 * 1024;
    const std::string bytes = vanetest::pattern(10 * mib, 5);
    // The old content must stay at the path until the last chunk arrives.
    writeFile(path, "an older file");

    std::string temp;
    const uint64_t ends[] = {4 * mib, 8 * mib};
    for (int i = 0; i < 2; ++i) {
        // Offsets 0 and 4 MiB, so after each chunk the resume progress and the temporary file's
        // size are 4 MiB and then 8 MiB, the values in ends.
        const uint64_t at = i * 4 * mib;
        writer->handleObject(chunk(9, path, bytes.substr(at, 4 * mib), at, bytes.size()));
        // After each chunk, the resume point names the task, the final path, the bytes so far and
        // the temporary file.
        const FileRestoreResumeInfo point =
            BackupDataManager::getInstance()->getFileRestoreResumeInfo();
        EXPECT_EQ(77u, point.running_task_id);
        EXPECT_EQ(path, point.path);
        EXPECT_EQ(ends[i], point.progress);
        const std::vector<std::string> found = temps(m_target);
        ASSERT_EQ(1u, found.size());
        // Beside the destination, under a fresh random name.
        EXPECT_EQ(m_target + "/docs", getParent(found[0]));
        // The prefix plus 8 characters; the second pass also checks that the same name is reused.
        EXPECT_EQ(std::string("HalcyraTemp_").size() + 8,
                  fs::path(found[0]).filename().string().size());
        EXPECT_EQ(found[0], point.temp_path);
        EXPECT_EQ(ends[i], fs::file_size(found[0]));
        struct stat st {};
        ASSERT_EQ(0, ::stat(found[0].c_str(), &st));
        // The temporary file is readable and writable only by its owner.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        if (i == 1) {
            EXPECT_EQ(temp, found[0]);
        }
        temp = found[0];
        // An unfinished file yields no log and no done id.
        EXPECT_TRUE(outcomes().empty());
        EXPECT_TRUE(doneIds().empty());
        EXPECT_EQ("an older file", readFile(path));
    }
    // The last 2 MiB complete the size, so the temporary file replaces the old one and the resume
    // point is cleared.
    writer->handleObject(chunk(9, path, bytes.substr(8 * mib), 8 * mib, bytes.size()));
    EXPECT_TRUE(bytes == readFile(path));
    EXPECT_TRUE(temps(m_target).empty());
    const std::vector<Outcome> logged = outcomes();
    ASSERT_EQ(1u, logged.size());
    // One log, of the same type as the conflict test's file over an existing file, since an older
    // file stood at the path.
    EXPECT_EQ(6005, logged[0].type);
    EXPECT_EQ((std::map<uint64_t, RestoreRecordError>{{9, RESTORE_RECORD_OK}}), doneIds());
    EXPECT_TRUE(BackupDataManager::getInstance()->getFileRestoreResumeInfo().path.empty());
}

// A folder the stage writes into is rid only of the temporary files a run
// of its own made and left: a name saved as ours before its file existed,
// of the generator's very shape, one regular file of this user with the
// mode the stage makes them with. Anything else is the user's and stays.
TEST_F(WriteStageTest, OnlyTemporaryFilesARunOfOursMadeAndLeftAreSwept) {
    // A run killed mid-file leaves its temporary file, and the names it drew
    // for the files it was about to make.
    stage()->handleObject(chunk(1, m_target + "/big.bin", "half", 0, 8));
    // The first 4 bytes of an 8-byte file leave exactly one temporary file.
    const std::vector<std::string> left = temps(m_target);
    ASSERT_EQ(1u, left.size());
    // With the resume point cleared, the later stage has no file to resume, so the leftover is
    // judged by the sweep rules alone.
    BackupDataManager::getInstance()->setFileRestoreResumeInfo(FileRestoreResumeInfo());
    const std::vector<std::string> recorded = loadFileRestoreTempNames();
    // 64 names are saved up front, and the first is the name the leftover file got.
    ASSERT_EQ(64u, recorded.size());
    EXPECT_EQ(fs::path(left[0]).filename().string(), recorded[0]);

    const std::string userFile = m_target + "/users-own";
    // A file of this user with mode 0600, the mode the stage makes temporaries with; the hard-link
    // case later gives it a second name.
    writeFile(userFile, "the user's");
    ::chmod(userFile.c_str(), 0600);
    // Giving an entry another owner needs root, so that case runs only as root.
    const bool root = ::geteuid() == 0;
    enum Plant { kFile, kLink, kHardLink, kFolder };
    struct Case {
        const char *name;
        std::string entry;
        Plant plant;
        mode_t mode;
        bool swept;
    };
    // Each case puts one entry at a name in the destination; only the first, a plain 0600 file at
    // a drawn name, is expected to be swept.
    std::vector<Case> cases = {
        {"a file of a drawn name, as a kill before its rename leaves it", recorded[1], kFile, 0600,
         true},
        {"another mode", recorded[2], kFile, 0644, false},
        {"a hard link", recorded[3], kHardLink, 0600, false},
        {"a link", recorded[4], kLink, 0600, false},
        {"a folder", recorded[5], kFolder, 0700, false},
        {"a longer name", recorded[6] + "x", kFile, 0600, false},
        {"a name of the shape never drawn", "HalcyraTemp_Zz9-_aB0", kFile, 0600, false},
        {"a name with the prefix", "HalcyraTemp_notes.txt", kFile, 0600, false},
    };
    if (root) {
        cases.push_back({"another owner", recorded[7], kFile, 0600, false});
    }
    for (const Case &c : cases) {
        const std::string path = m_target + "/" + c.entry;
        switch (c.plant) {
        case kFile:
            writeFile(path, c.name);
            break;
        case kLink:
            fs::create_symlink(m_outside + "/secret", path);
            break;
        case kHardLink:
            fs::create_hard_link(userFile, path);
            break;
        case kFolder:
            fs::create_directories(path);
            break;
        }
        // chmod follows a link, so links are skipped to keep the secret's mode.
        if (c.plant != kLink) {
            ASSERT_EQ(0, ::chmod(path.c_str(), c.mode));
        }
    }
    if (root) {
        // Gives the entry another owner and group, so it does not belong to the running user.
        ASSERT_EQ(0, ::chown((m_target + "/" + recorded[7]).c_str(), 501, 20));
    }

    // A second context and stage for the same event, as a later run would have; writing one item
    // into the folder is what sweeps it.
    BackupRestoreEvent event = m_context->getEventInfo();
    FileRestoreContext context;
    context.setEventInfo(event);
    FileRestoreWriteFileWorker later(&context);
    later.handleObject(wholeFile(2, m_target + "/new.txt", "restored"));
    EXPECT_EQ("restored", readFile(m_target + "/new.txt"));

    // symlink_status reports a link itself, even one whose target is gone, so exists here means
    // any entry at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(left[0])));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_target + "/" + c.entry;
        EXPECT_EQ(!c.swept, fs::exists(fs::symlink_status(path)));
        if (!c.swept && c.plant == kFile) {
            EXPECT_EQ(c.name, readFile(path));
        }
    }
    EXPECT_EQ("the user's", readFile(userFile));
    // Still two links, which shows the planted hard link was kept.
    EXPECT_EQ(2u, fs::hard_link_count(userFile));
    EXPECT_EQ("keep me", readFile(m_outside + "/secret"));
}

// A 6-byte file gets bytes 0 to 2, then a second chunk that does not continue it; for example, the
// gap case sends offset 5 where 3 is next, and the past-the-size case ends at 3 + 4 = 7 > 6. The
// file must fail once and leave no temporary file, no file at the path and no resume point.
TEST_F(WriteStageTest, ChunksThatDoNotContinueTheFileFailItOnce) {
    struct Case {
        const char *name;
        // The second chunk of a 6-byte file whose first 3 bytes arrived.
        std::function<PObject(const std::string &path)> second;
    };
    const Case cases[] = {
        {"a gap", [](const std::string &p) { return chunk(1, p, "f", 5, 6); }},
        {"a repeat", [](const std::string &p) { return chunk(1, p, "abc", 0, 6); }},
        {"past the size", [](const std::string &p) { return chunk(1, p, "defg", 3, 6); }},
        {"a buffer shorter than its length",
         [](const std::string &p) {
             PObject item = chunk(1, p, "def", 3, 6);
             item["length"] = 4ull;
             return item;
         }},
        {"a size that shrank", [](const std::string &p) { return chunk(1, p, "d", 3, 4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = stage();
        const std::string path = m_target + "/f";
        writer->handleObject(chunk(1, path, "abc", 0, 6));
        writer->handleObject(c.second(path));
        // What follows of a failed file is left alone.
        writer->handleObject(chunk(1, path, "def", 3, 6));
        const std::vector<Outcome> logged = outcomes();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ(6006, logged[0].type);
        EXPECT_EQ((std::map<uint64_t, RestoreRecordError>{{1, RESTORE_RECORD_FAILED}}), doneIds());
        EXPECT_TRUE(temps(m_target).empty());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(BackupDataManager::getInstance()->getFileRestoreResumeInfo().path.empty());
    }

    // A later chunk of a file that is not the one being resumed.
    auto writer = stage();
    // Offset 3 with nothing before it: no earlier chunk of id 2 arrived and no resume point names
    // it, so the chunk fails with the same type.
    writer->handleObject(chunk(2, m_target + "/g", "def", 3, 6));
    const std::vector<Outcome> logged = outcomes();
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(6006, logged[0].type);
    EXPECT_TRUE(temps(m_target).empty());
}

// A file is half written, then the server sends an item of another type for the same id. Each type
// ends in its own log and error, and the half file and its temporary file are removed. Only the
// types marked uploaded put one entry in the detail upload queue.
TEST_F(WriteStageTest, ItemsTheServerCouldNotReadOrTheAgentCannotRestore) {
    struct Case {
        int fileType;
        int logType;
        RestoreRecordError error;
        bool uploaded;
    };
    const Case cases[] = {
        {2, 6018, RESTORE_RECORD_FAILED, false},
        {9998, 6021, RESTORE_RECORD_NOT_SUPPORTED, true},
        {9999, 6011, RESTORE_RECORD_NOT_SUPPORTED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fileType);
        auto writer = stage();
        const std::string path = m_target + "/f";
        // A file half-written when the server gives up on it.
        writer->handleObject(chunk(1, path, "abc", 0, 6));
        writer->handleObject(ofType(1, path, c.fileType));
        const std::vector<Outcome> logged = outcomes();
        ASSERT_EQ(1u, logged.size());
        EXPECT_EQ(c.logType, logged[0].type);
        EXPECT_EQ(path, logged[0].path);
        // error_code is logged only for type 2.
        EXPECT_EQ(c.fileType == 2 ? "-5" : "", logged[0].args["error_code"].asString());
        EXPECT_EQ((std::map<uint64_t, RestoreRecordError>{{1, c.error}}), doneIds());
        std::list<LogData> queued;
        // Reading the queue empties it for the next case, as the expected count per case relies
        // on.
        UploadLogManager::getInstance()->getUploadResultDetailLog(queued, 100);
        EXPECT_EQ(c.uploaded ? 1u : 0u, queued.size());
        EXPECT_TRUE(temps(m_target).empty());
        EXPECT_FALSE(fs::exists(path));
    }
}

// Mode, access and modification times and extended attributes come from the item when present. An
// item without them gets mode 0600 and a modification time from the write.
TEST_F(WriteStageTest, MetadataComesFromTheItemAndAbsentKeysLeaveItAlone) {
    auto writer = stage();
    PObject full = wholeFile(1, m_target + "/full", "x");
    // 0100640 is a regular file with 0640, which the test expects as the permission bits.
    full["mode"] = 0100640u;
    full["atime"] = 1500000000u;
    full["mtime"] = 1400000000u;
    full["xattr"]["user.note"] = buffer("kept");
    PObject bare = wholeFile(2, m_target + "/bare", "y");
    // A name outside the user namespace is refused by Linux: the file stays
    // restored, with an extra log.
    PObject refused = wholeFile(3, m_target + "/refused", "z");
    // The name has no namespace prefix, so setting it fails.
    refused["xattr"]["no-namespace"] = buffer("v");
    // Taken before writing, so the bare file's mtime must be at least this.
    const time_t start = ::time(nullptr);
    writer->handleObject(full);
    writer->handleObject(bare);
    writer->handleObject(refused);

    struct stat st {};
    ASSERT_EQ(0, ::stat((m_target + "/full").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1500000000, st.st_atim.tv_sec);
    EXPECT_EQ(1400000000, st.st_mtim.tv_sec);
    char value[16] = {};
    // getxattr returns the value's size, 4 for "kept".
    EXPECT_EQ(4, ::getxattr((m_target + "/full").c_str(), "user.note", value, sizeof value));
    ASSERT_EQ(0, ::stat((m_target + "/bare").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_GE(st.st_mtim.tv_sec, start);

    std::vector<std::pair<int, std::string>> logged;
    for (const Outcome &outcome : outcomes()) {
        logged.emplace_back(outcome.type, fs::path(outcome.path).filename().string());
    }
    const std::vector<std::pair<int, std::string>> expected{
        {6003, "full"}, {6003, "bare"}, {6019, "refused"}, {6003, "refused"}};
    EXPECT_EQ(expected, logged);
    EXPECT_EQ("z", readFile(m_target + "/refused"));
}

} // namespace
