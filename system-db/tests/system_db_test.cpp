/*
 * Exercises the SystemDB store against a SQLite file in a temporary folder. Opening creates or
 * keeps a file whose schema, column order and journal mode match a stored release-10 file, and
 * tightens folder and file permissions. Failed or repeated opens must leave the single open state
 * usable. The event table tests save, reload, replace and remove BackupRestoreEvent rows,
 * including quoted text and values at type limits, and check what each failure logs. Files are
 * also read and altered through separate dbtest connections while SystemDB holds its own.
 */
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/fixtures.h"
#include "testing/support/log_capture.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

namespace {

// SetUp only builds the path, so the data folder does not exist yet; each test either lets
// initialize create it or prepares a folder first.
class SystemDBTest : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_dir.file("data/system-db.sqlite"); }
    // SystemDB is opened through static calls, so closing here keeps one test's open file from
    // turning the next test's initialize into a no-op.
    void TearDown() override { SystemDB::destroy(); }

    vanetest::TempDir m_dir;
    std::string m_path;
};

// The stored file was made by release 10. Column order is part of the format
// as well: one reader selects * and reads by position.
TEST_F(SystemDBTest, NewFileHasExactlyTheReleaseTenSchema) {
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    const std::string stored = m_dir.file("release-10.sqlite");
    ASSERT_TRUE(vanetest::copyFixture("release-10/system-db.sqlite", stored));

    // Counting the stored file's seven schema rows first tells an unreadable fixture apart from a
    // real schema difference in the next comparison.
    const dbtest::Rows expected = dbtest::schemaOf(stored);
    ASSERT_EQ(7u, expected.size()) << "the stored file is readable";
    EXPECT_EQ(expected, dbtest::schemaOf(m_path));
    // Equal schema text would still allow reordered columns, so columnsOf compares them in order.
    EXPECT_EQ(dbtest::columnsOf(stored), dbtest::columnsOf(m_path));
    // A new file gets exactly one system_table row, naming release 10.
    EXPECT_EQ((dbtest::Rows{{"release_version", "10"}}),
              dbtest::query(m_path, "SELECT key, value FROM system_table;"));
    // Default rollback journal: no pragma changes it.
    EXPECT_EQ((dbtest::Rows{{"delete"}}), dbtest::query(m_path, "PRAGMA journal_mode;"));
}

TEST_F(SystemDBTest, ExistingFileKeepsItsRowsAndRelease) {
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    SystemDB::destroy();
    // The file is changed through a separate connection while SystemDB is closed; reopening must
    // keep release 9 and the extra row rather than rewrite release 10, and must add no table
    // beyond the seven.
    dbtest::query(m_path, "UPDATE system_table SET value = '9' WHERE key = 'release_version';"
                          "INSERT INTO system_table (key, value) VALUES ('k', 'v');");
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    // ORDER BY rowid keeps the release row first, in insert order.
    EXPECT_EQ((dbtest::Rows{{"release_version", "9"}, {"k", "v"}}),
              dbtest::query(m_path, "SELECT key, value FROM system_table ORDER BY rowid;"));
    EXPECT_EQ((dbtest::Rows{{"7"}}),
              dbtest::query(m_path, "SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                    "AND name NOT LIKE 'sqlite_%';"));
}

TEST_F(SystemDBTest, SecondInitializeKeepsTheFirstFile) {
    vanetest::LogCapture log;
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    std::string other = m_dir.file("other/system-db.sqlite");
    // The second call still reports success but is ignored: other is never created, and the log
    // line is the only sign of it.
    EXPECT_EQ(0, SystemDB::initialize(other));
    EXPECT_EQ(-1, dbtest::modeOf(other));
    EXPECT_NE(std::string::npos, log.text().find("SystemDB has been initialized (no-op)"));
    // Open and close may be repeated.
    SystemDB::destroy();
    // A second destroy with nothing open must not fail, and initialize then takes the new path.
    SystemDB::destroy();
    EXPECT_EQ(0, SystemDB::initialize(other));
    EXPECT_EQ(0600, dbtest::modeOf(other));
}

TEST_F(SystemDBTest, FileAndFolderArePrivate) {
    // A folder made by someone else with the usual 0755 and a file left 0644.
    ASSERT_EQ(0, mkdir(m_dir.file("data").c_str(), 0755));
    // mkdir's mode is reduced by the process umask, so chmod sets exactly 0755 whatever the umask
    // is.
    ASSERT_EQ(0, chmod(m_dir.file("data").c_str(), 0755));
    ASSERT_TRUE(vanetest::writeFile(m_path, ""));
    ASSERT_EQ(0, chmod(m_path.c_str(), 0644));

    ASSERT_EQ(0, SystemDB::initialize(m_path));
    // The existing folder is narrowed to 0711 and the file to 0600 rather than left as found.
    EXPECT_EQ(0711, dbtest::modeOf(m_dir.file("data")));
    EXPECT_EQ(0600, dbtest::modeOf(m_path));

    // A fresh folder and file are created private.
    SystemDB::destroy();
    std::string fresh = m_dir.file("new/deeper/system-db.sqlite");
    ASSERT_EQ(0, SystemDB::initialize(fresh));
    // Both missing levels are created; the deepest one is checked for 0711.
    EXPECT_EQ(0711, dbtest::modeOf(m_dir.file("new/deeper")));
    EXPECT_EQ(0600, dbtest::modeOf(fresh));
}

// After three failed opens (a non-database file, a folder, and a path below a regular file) a good
// path must still open, so no failure may leave a half-open state that would make the next
// initialize a no-op.
TEST_F(SystemDBTest, UnusableFileFailsToOpen) {
    // Not a database: the schema cannot be applied.
    ASSERT_EQ(0, mkdir(m_dir.file("data").c_str(), 0700));
    ASSERT_TRUE(vanetest::writeFile(m_path, std::string(4096, 'x')));
    // 4096 bytes of 'x' carry no SQLite header, so applying the schema fails and initialize
    // returns -1.
    EXPECT_EQ(-1, SystemDB::initialize(m_path));
    // A folder where the file should be.
    EXPECT_EQ(-1, SystemDB::initialize(m_dir.path()));
    // The path's folder is a file.
    EXPECT_EQ(-1, SystemDB::initialize(m_path + "/system-db.sqlite"));

    // Nothing stays open: a good path works afterwards.
    EXPECT_EQ(0, SystemDB::initialize(m_dir.file("good/system-db.sqlite")));
}

class EventTableTest : public SystemDBTest {
protected:
    void SetUp() override {
        SystemDBTest::SetUp();
        // An ASSERT in SetUp stops the test before its body when the database cannot open.
        ASSERT_EQ(0, SystemDB::initialize(m_path));
    }

    // Sets only id, uuid and name; naming the task after the id lets log checks look for text such
    // as "task 2".
    static BackupRestoreEvent event(uint64_t id, const std::string &task_uuid = "uuid-1") {
        BackupRestoreEvent e;
        e.id = id;
        e.task_uuid = task_uuid;
        e.task_name = "task " + std::to_string(id);
        return e;
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions
    // returning void.
    static std::vector<uint64_t> storedIds() {
        std::list<BackupRestoreEvent> events;
        EXPECT_EQ(0, SystemDB::getBackupRestoreEventList(events));
        std::vector<uint64_t> ids;
        for (const BackupRestoreEvent &e : events) {
            ids.push_back(e.id);
        }
        return ids;
    }
};

TEST_F(EventTableTest, SavedEventsReloadInAscendingId) {
    // The list is emptied first, also when the table is empty.
    std::list<BackupRestoreEvent> events(2);
    // The list starts with two default events to show the getter empties its output before
    // reading, also when there are no rows.
    ASSERT_EQ(0, SystemDB::getBackupRestoreEventList(events));
    EXPECT_TRUE(events.empty());

    for (uint64_t id : {12, 3, 7}) {
        ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(event(id)));
    }
    // Added in the order 12, 3, 7 and read back as 3, 7, 12, so order follows id, not insertion.
    EXPECT_EQ((std::vector<uint64_t>{3, 7, 12}), storedIds());
}

TEST_F(EventTableTest, StoredFieldsRoundTripAndMemoryOnlyFieldsDoNot) {
    BackupRestoreEvent saved;
    saved.id = 42;
    saved.running_task_id = 0;
    // Values sit at type limits: task_id is UINT64_MAX, result_id 2^40, running_task_error_code
    // INT32_MIN and version_id INT32_MAX.
    saved.task_id = 18446744073709551615ull;
    saved.task_uuid = "uuid-'quoted'";
    saved.result_id = 1ull << 40;
    saved.running_task_status = 2;
    saved.running_task_error_code = -2147483647 - 1;
    // Quotes, a semicolon and comment text in stored strings must come back byte for byte and
    // leave the table in place.
    saved.task_name = "Bob's Mac'); DROP TABLE backup_restore_event_table; --";
    saved.event_type = EVENT_TYPE_CACHE_BACKUP;
    // kParked is stored as 4294967295, as the raw query at the end expects.
    saved.next_retry_time = BackupRestoreEvent::kParked;
    saved.snapshot_id = 9;
    saved.base_snapshot_id = 8;
    saved.version_id = 2147483647;
    saved.base_version_id = -1;
    // A newline, double quotes and non-ASCII text must also survive the round trip.
    saved.resume_info = "line one\nline \"two\" 数据";
    saved.trigger_type = vanenvk::AGENT_TASK_TRIGGER_SYSTEM_EVENT;
    saved.trigger_event = vanenvk::AGENT_TRIGGER_SIGN_OUT;
    saved.data_format = 1;
    saved.encryption = false;
    // 5 << 30 = 5368709120, beyond 32 bits; current_size is one below it.
    saved.total_size = 5ull << 30;
    saved.current_size = (5ull << 30) - 1;
    saved.destination = "/Users/bob/O'Brien's files";
    saved.conflict_handle = "skip";
    // In memory only.
    saved.device_id = 77;
    saved.disconnect_timeout = 600;
    saved.disconnect_start_time = 1700000000;
    saved.force_full_backup = true;
    saved.check_point_backup = true;
    saved.check_point_backup_size = 1234;
    saved.selected_paths = {PObject("/a"), PObject("/b")};
    saved.partition_map["disk0s2"] = PObject("Macintosh HD");
    saved.power_state = true;
    ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(saved));

    std::list<BackupRestoreEvent> events;
    ASSERT_EQ(0, SystemDB::getBackupRestoreEventList(events));
    ASSERT_EQ(1u, events.size());
    const BackupRestoreEvent &loaded = events.front();

    // expected is the saved event with each memory-only field reset.
    BackupRestoreEvent expected = saved;
    expected.device_id = 0;
    expected.disconnect_timeout = 0;
    expected.disconnect_start_time = 0;
    expected.check_point_backup = false;
    expected.check_point_backup_size = 0;
    expected.selected_paths.clear();
    expected.partition_map.clear();
    EXPECT_EQ(expected.toString(), loaded.toString());
    // expected still holds true for force_full_backup and power_state, so these two are checked on
    // the loaded event directly.
    EXPECT_FALSE(loaded.force_full_backup);
    EXPECT_FALSE(loaded.power_state);

    // Stored as plain numbers another reader (the upgrade chain) understands.
    EXPECT_EQ((dbtest::Rows{{"4294967295", "-1", "5368709120", "0"}}),
              dbtest::query(m_path, "SELECT next_retry_time, base_version_id, total_size, "
                                    "encryption FROM backup_restore_event_table;"));
}

TEST_F(EventTableTest, SavingAnIdAgainReplacesItsRow) {
    ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(event(5)));
    BackupRestoreEvent newer = event(5);
    newer.task_name = "newer";
    newer.current_size = 99;
    // Adding id 5 again replaces the whole row: one event remains, carrying the newer name and
    // size.
    ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(newer));

    std::list<BackupRestoreEvent> events;
    ASSERT_EQ(0, SystemDB::getBackupRestoreEventList(events));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("newer", events.front().task_name);
    EXPECT_EQ(99u, events.front().current_size);
}

TEST_F(EventTableTest, RemovesByIdByTaskAndAll) {
    // A uuid containing quotes, which must be matched exactly when removing by task.
    const std::string quoted = "uuid-'b'";
    for (uint64_t id : {1, 2, 3}) {
        ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(event(id, "uuid-a")));
    }
    for (uint64_t id : {4, 5}) {
        ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(event(id, quoted)));
    }

    // Only the id counts.
    BackupRestoreEvent byId;
    // byId has only its id set, so no other field plays a part in the match.
    byId.id = 2;
    ASSERT_EQ(0, SystemDB::removeBackupRestoreEvent(byId));
    EXPECT_EQ((std::vector<uint64_t>{1, 3, 4, 5}), storedIds());

    // Removes ids 4 and 5 only.
    ASSERT_EQ(0, SystemDB::removeBackupRestoreEventByTaskUuid(quoted));
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), storedIds());

    // Nothing to remove is no failure.
    byId.id = 99;
    EXPECT_EQ(0, SystemDB::removeBackupRestoreEvent(byId));
    // A value shaped like a condition removes nothing, so the uuid is compared as plain text and
    // ids 1 and 3 remain.
    EXPECT_EQ(0, SystemDB::removeBackupRestoreEventByTaskUuid("' OR 1=1 --"));
    EXPECT_EQ((std::vector<uint64_t>{1, 3}), storedIds());

    ASSERT_EQ(0, SystemDB::removeAllBackupRestoreEvent());
    EXPECT_TRUE(storedIds().empty());
    // Clearing an already empty table still returns 0.
    EXPECT_EQ(0, SystemDB::removeAllBackupRestoreEvent());
}

TEST_F(EventTableTest, FailedStatementsAreReportedByPurposeAndLostEventsNamed) {
    ASSERT_EQ(0, SystemDB::addBackupRestoreEvent(event(1)));
    // The table is dropped through another connection while SystemDB stays open, so every later
    // statement meets a missing table.
    dbtest::query(m_path, "DROP TABLE backup_restore_event_table;");
    vanetest::LogCapture log;

    std::list<BackupRestoreEvent> events(1);
    // A failed read still empties the one-element list passed in.
    EXPECT_EQ(-1, SystemDB::getBackupRestoreEventList(events));
    EXPECT_TRUE(events.empty());
    // A failed add also logs a warning naming the event's id, type and task, because the event
    // then exists only in memory.
    EXPECT_EQ(-1, SystemDB::addBackupRestoreEvent(event(2)));
    EXPECT_EQ(-1, SystemDB::removeBackupRestoreEvent(event(1)));
    EXPECT_EQ(-1, SystemDB::removeBackupRestoreEventByTaskUuid("uuid-1"));
    EXPECT_EQ(-1, SystemDB::removeAllBackupRestoreEvent());

    const std::string text = log.text();
    for (const char *expected : {
             // Prepared on the schema the connection knew; stepping finds the change.
             "sqlite3_step: [1] no such table",
             "[ERROR] ",
             "addBackupRestoreEvent: sqlite3_prepare_v2: no such table",
             "[WARNING] ",
             "event 2 (type 0) of task 'task 2' is not saved and will be lost at the next restart",
             "removeBackupRestoreEvent: sqlite3_prepare_v2: no such table",
             "removeBackupRestoreEventByTaskUuid: sqlite3_prepare_v2: no such table",
             "removeAllBackupRestoreEvent: sqlite3_exec failed (1: no such table",
         }) {
        // Each purpose is logged with the SQLite call that failed: prepare for the add and the
        // removes, exec for remove-all.
        EXPECT_NE(std::string::npos, text.find(expected)) << expected << " in\n" << text;
    }
    // Statements are named by what they are for, not by their text.
    for (const char *statement : {"SELECT", "INSERT", "DELETE"}) {
        // Log text must not contain SQL keywords, since statements are named by purpose.
        EXPECT_EQ(std::string::npos, text.find(statement)) << statement << " in\n" << text;
    }
}

TEST_F(EventTableTest, EveryOperationFailsWhileClosed) {
    // While closed, every operation returns -1 and the read still clears its list.
    SystemDB::destroy();
    std::list<BackupRestoreEvent> events(1);
    EXPECT_EQ(-1, SystemDB::getBackupRestoreEventList(events));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(-1, SystemDB::addBackupRestoreEvent(event(1)));
    EXPECT_EQ(-1, SystemDB::removeBackupRestoreEvent(event(1)));
    EXPECT_EQ(-1, SystemDB::removeBackupRestoreEventByTaskUuid("uuid-1"));
    EXPECT_EQ(-1, SystemDB::removeAllBackupRestoreEvent());

    // Reopening finds what was saved before.
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    // The table is still empty, so the add attempted while closed wrote nothing.
    EXPECT_TRUE(storedIds().empty());
}

TEST_F(EventTableTest, ConcurrentWritersNeitherCorruptNorLoseRows) {
    constexpr uint64_t kThreads = 4;
    constexpr uint64_t kPerThread = 100;
    // One counter per writer plus one for the reader; each thread touches only its own slot, so
    // the vector needs no lock.
    std::vector<int> failures(kThreads + 1, 0);
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (uint64_t i = 0; i < kPerThread; ++i) {
                // Thread t writes ids t*100+1 to t*100+100, e.g. thread 2 writes 201 to 300, so
                // the four ranges cover 1 to 400 without overlap.
                BackupRestoreEvent e = event(t * kPerThread + i + 1, "uuid-" + std::to_string(t));
                // Every other event is written twice: a replace racing the others.
                if (SystemDB::addBackupRestoreEvent(e) != 0 ||
                    (i % 2 == 0 && SystemDB::addBackupRestoreEvent(e) != 0)) {
                    ++failures[t];
                }
            }
        });
    }
    // A reader and a remover of rows nobody writes run alongside.
    threads.emplace_back([&failures] {
        // "uuid-none" matches no writer's uuid, so the remover deletes nothing and any missing row
        // must come from the writes themselves.
        for (int i = 0; i < 50; ++i) {
            std::list<BackupRestoreEvent> events;
            if (SystemDB::getBackupRestoreEventList(events) != 0 ||
                SystemDB::removeBackupRestoreEventByTaskUuid("uuid-none") != 0) {
                ++failures[kThreads];
            }
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kThreads + 1, 0), failures);

    std::vector<uint64_t> ids = storedIds();
    // Exactly ids 1 to 400 in order: the second adds replaced rows rather than duplicating them,
    // and no write was lost.
    ASSERT_EQ(kThreads * kPerThread, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(i + 1, ids[i]);
    }
    // integrity_check on a separate connection confirms the file's structure after the concurrent
    // writes.
    EXPECT_EQ((dbtest::Rows{{"ok"}}), dbtest::query(m_path, "PRAGMA integrity_check;"));
}

} // namespace
