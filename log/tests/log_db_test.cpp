/*
 * Tests LogDB through its static calls against a real database file in a temporary directory. The
 * fixture opens a fresh file before each test and closes it afterwards, because the process shares
 * one connection. The cases cover the cap of 100 rows and ids that keep rising, the id and limit
 * filter of dumpLogs, which fields survive a round trip, the schema and file modes compared with a
 * stored file, the rollback and warning of a failed insert, reopening, a second initialize,
 * concurrent writers, the closed state and the block list.
 */
#include "log/log-db.h"
#include "testing/support/fixtures.h"
#include "testing/support/log_capture.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

class LogDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data directory does not exist yet, so initialize has to create it;
        // NewFileHasItsSchemaAndStaysPrivate checks its mode.
        m_path = m_dir.file("data/log-db.sqlite");
        ASSERT_EQ(0, LogDB::initialize(m_path));
    }
    // Without this, the next SetUp's initialize would return 0 and keep the previous test's file,
    // as SecondInitializeKeepsTheFirstFile shows.
    void TearDown() override { LogDB::destroy(); }

    // Sets only the type, event and time; id and force_upload keep their default values.
    static LogData entry(int32_t type, const std::string &event, uint64_t time) {
        LogData data;
        data.type = static_cast<vanenvk::LogType>(type);
        data.event = event;
        data.time = time;
        return data;
    }

    static std::vector<int32_t> ids(const std::list<LogData> &logs) {
        std::vector<int32_t> out;
        for (const LogData &log : logs) {
            out.push_back(log.id);
        }
        return out;
    }

    vanetest::TempDir m_dir;
    std::string m_path;
};

// The 101 inserts use times 1 to 101. The last one pushes out id 1, leaving ids 2 to 101, and
// after clearLogs the next insert gets id 102, not 1.
TEST_F(LogDBTest, KeepsTheNewestHundredAndIdsKeepRisingAfterAClear) {
    for (int i = 1; i <= 101; ++i) {
        ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{\"n\":" + std::to_string(i) + "}", i)));
    }
    EXPECT_EQ(100, LogDB::countLogs());

    std::list<LogData> logs;
    // A limit of 200, above the row count, simply returns all 100 rows.
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 0, 200));
    ASSERT_EQ(100u, logs.size());
    // Newest first; the first entry (id 1) was dropped.
    EXPECT_EQ(101, logs.front().id);
    EXPECT_EQ("{\"n\":101}", logs.front().event);
    EXPECT_EQ(2, logs.back().id);
    EXPECT_EQ(2u, logs.back().time);

    ASSERT_EQ(0, LogDB::clearLogs());
    EXPECT_EQ(0, LogDB::countLogs());
    ASSERT_EQ(0, LogDB::insertLog(entry(1102, "{}", 500)));
    logs.clear();
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 0, 100));
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(102, logs.front().id);
    EXPECT_EQ(1102, logs.front().type);
}

TEST_F(LogDBTest, ListsRowsAboveAnIdNewestFirst) {
    for (int i = 1; i <= 10; ++i) {
        ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{}", 1000 + i)));
    }
    struct Case {
        int after_id;
        int limit;
        std::vector<int32_t> expected;
    };
    // Traced: after 7 with limit 5 yields only 10, 9, 8, because just three ids lie above 7. Limit
    // -1 returns every row above 3, and limit 0 returns none.
    const Case cases[] = {
        {10, 100, {}},      {0, 100, {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}}, {0, 5, {10, 9, 8, 7, 6}},
        {7, 5, {10, 9, 8}}, {3, -1, {10, 9, 8, 7, 6, 5, 4}},           {0, 0, {}},
    };
    for (const Case &c : cases) {
        std::list<LogData> logs;
        ASSERT_EQ(0, LogDB::dumpLogs(logs, c.after_id, c.limit));
        EXPECT_EQ(c.expected, ids(logs)) << "after " << c.after_id << " limit " << c.limit;
    }

    // The list is appended to, not replaced.
    std::list<LogData> logs(1);
    // The one default entry, with id 0, stays in front of the appended rows 10 and 9.
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 8, 10));
    EXPECT_EQ((std::vector<int32_t>{0, 10, 9}), ids(logs));
}

TEST_F(LogDBTest, StoresAnyTextAndTimeUnchanged) {
    // Quotes, control characters, non-ASCII text, SQL syntax, an embedded NUL and an empty string
    // must come back byte for byte, with times from 0 up to the largest uint64_t.
    const std::vector<std::pair<std::string, uint64_t>> cases = {
        {"{\"name\":\"Bob's Disk\"}", 1700000000},
        {"it''s \"quoted\"\nline two\r\n\ttab", 4102444800}, // after 2038
        {"Größe 数据 🎉", 0},
        {"'); DELETE FROM log_table; --", 18446744073709551615ull},
        {std::string("nul\0byte", 8), 1},
        {"", 42},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, LogDB::insertLog(entry(6017, c.first, c.second)));
    }
    std::list<LogData> logs;
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 0, -1));
    ASSERT_EQ(cases.size(), logs.size());
    // Rows come back newest first, so they are compared with the cases in reverse.
    auto expected = cases.rbegin();
    for (const LogData &log : logs) {
        EXPECT_EQ(expected->first, log.event);
        EXPECT_EQ(expected->second, log.time);
        EXPECT_EQ(6017, log.type);
        EXPECT_FALSE(log.force_upload);
        ++expected;
    }
}

TEST_F(LogDBTest, OnlyTheEntrysTypeEventAndTimeAreStored) {
    LogData data = entry(7089, "{\"volume\":\"Macintosh HD\"}", 77);
    // The caller's id and force_upload are not stored: the row gets id 1 and force_upload reads
    // back as false.
    data.id = 555;
    data.force_upload = true;
    ASSERT_EQ(0, LogDB::insertLog(data));
    std::list<LogData> logs;
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 0, 10));
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(1, logs.front().id);
    EXPECT_FALSE(logs.front().force_upload);
    EXPECT_EQ(7089, logs.front().type);
}

TEST_F(LogDBTest, NewFileHasItsSchemaAndStaysPrivate) {
    ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{}", 1)));
    // The stored file was made by release 10.
    const std::string stored = m_dir.file("release-10.sqlite");
    ASSERT_TRUE(vanetest::copyFixture("release-10/log-db.sqlite", stored));
    // The fixture must be readable itself, or comparing two empty schemas would pass.
    ASSERT_EQ(2u, dbtest::schemaOf(stored).size()) << "the stored file is readable";
    EXPECT_EQ(dbtest::schemaOf(stored), dbtest::schemaOf(m_path));
    EXPECT_EQ((dbtest::Rows{{"wal"}}), dbtest::query(m_path, "PRAGMA journal_mode;"));
    EXPECT_EQ((dbtest::Rows{{"release_version", "10"}}),
              dbtest::query(m_path, "SELECT key, value FROM config_table;"));

    // The created directory must be 0711, and the database and its -wal and -shm files must be
    // 0600.
    EXPECT_EQ(0711, dbtest::modeOf(m_dir.file("data")));
    EXPECT_EQ(0600, dbtest::modeOf(m_path));
    EXPECT_EQ(0600, dbtest::modeOf(m_path + "-wal"));
    EXPECT_EQ(0600, dbtest::modeOf(m_path + "-shm"));
}

TEST_F(LogDBTest, FailedInsertLeavesTheTableAndNamesTheLostEntry) {
    ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{}", 1)));
    // A trigger stands in for a failure halfway through the transaction.
    dbtest::query(m_path, "CREATE TRIGGER no_trim BEFORE DELETE ON log_table "
                          "BEGIN SELECT RAISE(ABORT, 'trim refused'); END;");
    // The trigger fires only when a row is deleted, so these inserts, which fill the table to 100
    // rows, succeed. The next insert must trim id 1 and is aborted.
    for (int i = 2; i <= 100; ++i) {
        ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{}", i)));
    }
    vanetest::LogCapture log;
    // The whole insert is rolled back, so the count and the newest id both stay 100. The log must
    // give SQLite code 19 with its message and a warning naming the lost entry's type and time,
    // but never its event.
    EXPECT_EQ(-1, LogDB::insertLog(entry(7089, "{\"token\":\"secret\"}", 77)));
    EXPECT_EQ(100, LogDB::countLogs());
    std::list<LogData> logs;
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 0, 1));
    EXPECT_EQ(100, logs.front().id);

    const std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("insertLog: sqlite3_exec failed (19: trim refused)"))
        << text;
    EXPECT_NE(std::string::npos, text.find("[WARNING] ")) << text;
    EXPECT_NE(std::string::npos, text.find("log entry of type 7089 at time 77 is lost")) << text;
    EXPECT_EQ(std::string::npos, text.find("secret")) << text;

    // The database is usable afterwards.
    dbtest::query(m_path, "DROP TRIGGER no_trim;");
    // With the trigger gone, inserts trim again, so the count is back to 100 rather than 101.
    EXPECT_EQ(0, LogDB::insertLog(entry(1102, "{}", 78)));
    EXPECT_EQ(100, LogDB::countLogs());
}

TEST_F(LogDBTest, ReopeningKeepsRowsAndRelease) {
    ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{}", 1)));
    // The value is changed to 9 so the test can see that reopening does not rewrite it.
    dbtest::query(m_path, "UPDATE config_table SET value = '9' WHERE key = 'release_version';");
    LogDB::destroy();
    ASSERT_EQ(0, LogDB::initialize(m_path));
    EXPECT_EQ(1, LogDB::countLogs());
    EXPECT_EQ((dbtest::Rows{{"9"}}), dbtest::query(m_path, "SELECT value FROM config_table;"));
}

TEST_F(LogDBTest, SecondInitializeKeepsTheFirstFile) {
    std::string other = m_dir.file("other/log-db.sqlite");
    // This returns 0 while the database is open, yet creates no file (modeOf gives -1), and the
    // insert still lands in the first file.
    EXPECT_EQ(0, LogDB::initialize(other));
    EXPECT_EQ(-1, dbtest::modeOf(other));
    ASSERT_EQ(0, LogDB::insertLog(entry(1101, "{}", 1)));
    EXPECT_EQ((dbtest::Rows{{"1"}}), dbtest::query(m_path, "SELECT count(*) FROM log_table;"));
}

TEST_F(LogDBTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 60;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread counts only in its own slot of failures, so no lock is needed. Dumps and
        // counts between the inserts mix readers with writers.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kPerThread; ++i) {
                if (LogDB::insertLog(entry(1101, "{\"t\":" + std::to_string(t) + "}", i)) != 0) {
                    ++failures[t];
                }
                std::list<LogData> logs;
                if (LogDB::dumpLogs(logs, 0, 5) != 0 || LogDB::countLogs() > 100) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);

    std::list<LogData> logs;
    ASSERT_EQ(0, LogDB::dumpLogs(logs, 0, -1));
    ASSERT_EQ(100u, logs.size());
    // There are 240 inserts in all, so the newest id is 240 and the oldest kept is 240 - 99 = 141.
    EXPECT_EQ(kThreads * kPerThread, logs.front().id);
    EXPECT_EQ(kThreads * kPerThread - 99, logs.back().id);
    EXPECT_EQ((dbtest::Rows{{"ok"}}), dbtest::query(m_path, "PRAGMA integrity_check;"));
}

// This relies on LogDBTest's TearDown having closed the shared connection. Round 0 runs before
// initialize and round 1 after destroy, and in both every call must return -1 and leave the list
// empty.
TEST(LogDBClosedTest, EveryOperationFailsWhileClosed) {
    vanetest::TempDir dir;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before initialize" : "after destroy");
        LogData data;
        std::list<LogData> logs;
        EXPECT_EQ(-1, LogDB::insertLog(data));
        EXPECT_EQ(-1, LogDB::clearLogs());
        EXPECT_EQ(-1, LogDB::dumpLogs(logs, 0, 10));
        EXPECT_EQ(-1, LogDB::countLogs());
        EXPECT_TRUE(logs.empty());
        ASSERT_EQ(0, LogDB::initialize(dir.file("log-db.sqlite")));
        EXPECT_EQ(0, LogDB::countLogs());
        LogDB::destroy();
        LogDB::destroy();
    }
}

// No database is open here, and each type must be answered false under both flags.
TEST(LogDBClosedTest, NothingIsBlocked) {
    for (int32_t type : {1000, 1101, 6017, 7109, 3060}) {
        EXPECT_FALSE(LogDB::checkInBlockList(static_cast<vanenvk::LogType>(type), false));
        EXPECT_FALSE(LogDB::checkInBlockList(static_cast<vanenvk::LogType>(type), true));
    }
}

} // namespace
