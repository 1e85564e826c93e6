/*
 * Tests the whole upgrade run (AgentUpdater::update) and the single steps against a release-1
 * database pair inside a temporary HALCYRA_ROOT. The cases cover these outcomes: the pair reaches
 * release 10 with its rows, a failed run leaves the live files byte for byte as they were, an
 * interrupted swap is finished or undone by the next run, and damaged files are handled. The
 * fixture makes the folders and fixes the file paths. Helpers open each file through a connection
 * of their own, so the checks share no SQLite state with the upgrade. A crash test forks one
 * process per kill point, kills the upgrade at each file-system step through a step hook, and then
 * restarts it.
 */
#include "log/log-db.h"
#include "system-db/system-db.h"
#include "testing/support/fixtures.h"
#include "testing/support/sqlite_probe.h"
#include "testing/support/temp_dir.h"
#include "updater/agent_updater.h"
#include "updater/agent_updater_v1.h"
#include "updater/agent_updater_v2.h"
#include "updater/agent_updater_v3.h"
#include "updater/agent_updater_v4.h"
#include "updater/agent_updater_v5.h"
#include "updater/agent_updater_v6.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

using vanetest::readFile;
using vanetest::ScopedEnv;
using vanetest::TempDir;
using vanetest::writeFile;

namespace {

using dbtest::Rows;

// Runs SQL on a file through a connection of its own (making the file when
// it is missing); every row as texts, a failure as {"error", message}.
Rows sql(const std::string &path, const std::string &text) {
    return dbtest::query(path, text, true);
}

std::vector<std::string> columnsOf(const std::string &path, const std::string &table) {
    std::vector<std::string> names;
    for (const auto &row : sql(path, "PRAGMA table_info(" + table + ");"))
        names.push_back(row.size() > 1 ? row[1] : row[0]);
    return names;
}

// The columns of every table as dbtest::columnsOf gives them, without their
// positions and defaults, in name order: an upgrade appends what a new file
// has inline, and a column added to a table with rows needs a default.
Rows sortedColumns(const std::string &path) {
    // Removing index 5 before index 1 matters: removing 1 first would shift the default to index
    // 4. Sorting is needed because the caller compares the results with std::set_difference, which
    // requires sorted ranges.
    Rows rows = dbtest::columnsOf(path);
    for (auto &row : rows) {
        if (row.size() == 7) {
            row.erase(row.begin() + 5); // default
            row.erase(row.begin() + 1); // position
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// lstat does not follow links, so a dangling symbolic link still counts as present.
bool exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

using dbtest::modeOf;

// 0 when stat fails. Equal inodes before and after a run show that the file was not replaced by a
// rename or a new copy.
ino_t inodeOf(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The layout the first release wrote.
const char kReleaseOneSystem[] =
    "CREATE TABLE connection_table (id INTEGER PRIMARY KEY AUTOINCREMENT, server_name TEXT "
    "DEFAULT '', server_ip TEXT DEFAULT '', server_port INTEGER DEFAULT 0, username TEXT COLLATE "
    "NOCASE DEFAULT '', qv_id TEXT DEFAULT '', token TEXT NOT NULL DEFAULT '', encrypt_backup "
    "INTEGER DEFAULT 0, proxy_info TEXT DEFAULT '');"
    "CREATE TABLE task_table (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, name VARCHAR NOT NULL, "
    "enabled INTEGER NOT NULL, source_type INTEGER NOT NULL, custom_volume VARCHAR NOT NULL, "
    "trigger_type INTEGER NOT NULL, compression INTEGER NOT NULL, encryption INTEGER NOT NULL, "
    "schedule_content VARCHAR NOT NULL);"
    "CREATE TABLE snapshot_table (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, "
    "qv_id VARCHAR NOT NULL, version_id INTEGER DEFAULT 0, base_version_id INTEGER DEFAULT 0, "
    "create_time INTEGER DEFAULT 0, error INTEGER DEFAULT 0, content TEXT DEFAULT '');"
    "CREATE TABLE cbt_table (id INTEGER PRIMARY KEY AUTOINCREMENT, version_id INTEGER, path TEXT);"
    "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT "
    "NULL);"
    "INSERT INTO connection_table (server_name, server_ip, server_port, username, qv_id, token, "
    "proxy_info) VALUES ('nas', '10.0.0.5', 5510, 'Ann', 'qv-1', 'tok', '{}');"
    "INSERT INTO task_table VALUES (4, 'Daily', 1, 2, 'Data', 1, 1, 0, '{\"h\":3}');"
    "INSERT INTO snapshot_table VALUES (3, 4, 'qv-1', 17, 16, 1700000000, 0, '{\"a\":1}');"
    "INSERT INTO snapshot_table VALUES (9, 4, 'qv-1', 18, 17, 1700003600, 5, 'it''s');"
    "INSERT INTO cbt_table (version_id, path) VALUES (17, '/x');"
    "INSERT INTO system_table VALUES ('device_name', 'Ann''s Mac');";

const char kReleaseOneLog[] =
    "PRAGMA journal_mode = WAL;"
    "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, value VARCHAR "
    "DEFAULT '');"
    "CREATE TABLE log_table (id INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER DEFAULT 0, event "
    "TEXT DEFAULT '', time INTEGER DEFAULT 0);"
    "INSERT INTO config_table VALUES ('release_version', '1');"
    "INSERT INTO log_table (type, event, time) VALUES (1101, '{\"task_id\":4}', 1700000000);";

// The daemon's sandbox: HALCYRA_ROOT with its working space and application folder.
class AgentUpdaterTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order: m_root first, so its path exists for m_env and
    // the paths, and W before S and L, which are built from it. m_env sets HALCYRA_ROOT for the
    // test's lifetime.
    AgentUpdaterTest()
        : m_env("HALCYRA_ROOT", m_root.path()), W(m_root.path() + "/Library/Norvane/Halcyra/data"),
          S(W + "/system-db.sqlite"), L(W + "/log-db.sqlite"),
          A(m_root.path() + "/Applications/Norvane Halcyra Agent.app/Contents/Resources") {
        // Works like mkdir -p: each prefix that ends before a '/' is made, then the full path. For
        // "/a/b", pos 2 makes "/a" and pos 4 makes "/a/b". Starting at 1 skips the empty name
        // before the leading '/', and the failure on a folder that already exists is ignored.
        for (const std::string &folder : {W, A}) {
            for (size_t pos = 1; pos <= folder.size(); ++pos) {
                if (pos == folder.size() || folder[pos] == '/')
                    ::mkdir(folder.substr(0, pos).c_str(), 0755);
            }
        }
        // INFO lines of the upgrade go to the log too.
        writeFile(A + "/service.debug", "updater=6\n");
    }

    void makeReleaseOnePair() {
        // Each script gives no rows except the journal_mode answer, so any error row fails here. A
        // fatal assertion in this helper returns from the helper only, not from the test.
        ASSERT_TRUE(sql(S, kReleaseOneSystem).empty());
        Rows log = sql(L, kReleaseOneLog);
        ASSERT_EQ(log, (Rows{{"wal"}}));
    }

    // Adds log rows as a daemon that was killed would leave them: in the
    // write-ahead log only, beside the file.
    void addUncheckpointedLogRows(int count) {
        // A child process is used so that it can end without closing its connection. Closing the
        // last connection would checkpoint the log and remove the -wal.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            sqlite3 *db = nullptr;
            sqlite3_open(L.c_str(), &db);
            // With automatic checkpoints off, the inserted rows are never copied into the main
            // file.
            sqlite3_exec(db, "PRAGMA wal_autocheckpoint = 0;", nullptr, nullptr, nullptr);
            for (int i = 0; i < count; ++i) {
                sqlite3_exec(db,
                             "INSERT INTO log_table (type, event, time) VALUES (1102, "
                             "'{\"task_id\":4}', 1700000100);",
                             nullptr, nullptr, nullptr);
            }
            ::_exit(0); // no close: the rows stay in the -wal
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The -wal file must exist after the child's _exit, or the upgrade would not be tested on
        // rows that live only there.
        ASSERT_TRUE(exists(L + "-wal"));
    }

    std::string status() const { return readFile(W + "/service-status"); }
    std::string log() const { return readFile(W + "/log/log.txt"); }

    // Every file a run may leave behind: the .bak copies with their companions, the .orig
    // originals kept during a swap, the commit marker and its .tmp, and any -wal, -shm or -journal
    // beside the live files. Each test expects this list to be empty after a run, whether it
    // succeeded or failed.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const std::string &db : {S, L}) {
            for (const char *suffix : {".bak", ".bak-wal", ".bak-shm", ".bak-journal", ".orig",
                                       ".orig-wal", ".orig-shm", "-wal", "-shm", "-journal"}) {
                if (exists(db + suffix))
                    found.push_back(db + suffix);
            }
        }
        for (const char *name : {"/upgrade-committed", "/upgrade-committed.tmp"}) {
            if (exists(W + name))
                found.push_back(W + name);
        }
        return found;
    }

    // Declared first so that it is built before m_env and the paths that read it, and destroyed
    // last.
    TempDir m_root;
    ScopedEnv m_env;
    const std::string W;
    const std::string S;
    const std::string L;
    const std::string A;
};

} // namespace

TEST_F(AgentUpdaterTest, ReleaseOnePairReachesReleaseTenKeepingItsRows) {
    makeReleaseOnePair();
    // These two rows exist only in the write-ahead log. An upgrade that copied just the main file
    // would lose them, and the count check further down would fail.
    addUncheckpointedLogRows(2);

    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    // An empty list also means that no -wal or -shm is left beside the live files, so the upgraded
    // pair was closed cleanly.
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'release_version';"),
              (Rows{{"10"}}));
    EXPECT_EQ(sql(L, "SELECT value FROM config_table WHERE key = 'release_version';"),
              (Rows{{"10"}}));
    EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'device_name';"),
              (Rows{{"Ann's Mac"}}));
    // The link keeps its values and gains the three link columns' defaults.
    EXPECT_EQ(sql(S, "SELECT server_name, server_ip, server_port, username, qv_id, token, "
                     "proxy_info, conn_mode, ssl_allow_untrust, ssl_signature FROM "
                     "connection_table;"),
              (Rows{{"nas", "10.0.0.5", "5510", "Ann", "qv-1", "tok", "{}", "0", "1", ""}}));
    // The task list is dropped; versions keep their values.
    EXPECT_EQ(sql(S, "SELECT count(*) FROM task_table;"), (Rows{{"0"}}));
    // Both versions keep their ids and values, including the doubled quote that stored "it's".
    // task_uuid is '' from step 2, and base_snapshot_id 0 and status '' come from step 3.
    EXPECT_EQ(sql(S, "SELECT id, task_id, qv_id, task_uuid, version_id, base_version_id, "
                     "base_snapshot_id, create_time, error, status, content FROM snapshot_table "
                     "ORDER BY id;"),
              (Rows{{"3", "4", "qv-1", "", "17", "16", "0", "1700000000", "0", "", "{\"a\":1}"},
                    {"9", "4", "qv-1", "", "18", "17", "0", "1700003600", "5", "", "it's"}}));
    // backup_type is added last, by step 7, so it ends the column list only when every step up to
    // 7 ran.
    EXPECT_EQ(columnsOf(S, "task_table").back(), "backup_type");
    EXPECT_EQ(columnsOf(S, "backup_restore_event_table").size(), 23u);
    // Step 3 drops cbt_table and no later step brings it back.
    EXPECT_EQ(sql(S, "SELECT name FROM sqlite_master WHERE name = 'cbt_table';"), Rows{});
    // The rows that were only in the write-ahead log came along.
    EXPECT_EQ(sql(L, "SELECT type, count(*) FROM log_table GROUP BY type ORDER BY type;"),
              (Rows{{"1101", "1"}, {"1102", "2"}}));

    // Secrets stay with the daemon's user.
    EXPECT_EQ(modeOf(S), 0600);
    // 0600 lets only the owner read or write the database files, and 0700 limits the log folder to
    // the owner.
    EXPECT_EQ(modeOf(L), 0600);
    EXPECT_EQ(modeOf(W + "/log"), 0700);
    EXPECT_EQ(modeOf(W + "/log/log.txt"), 0600);

    const std::string text = log();
    // Both the first and the last step log success, so step 9 also reports although it has no
    // schema change.
    EXPECT_NE(text.find("Successfully upgrade database schema version from 1 to 2"),
              std::string::npos);
    EXPECT_NE(text.find("Successfully upgrade database schema version from 9 to 10"),
              std::string::npos);

    // The daemon's own start-up opens the result and adds what is missing:
    // then every table and column of a new release-10 file is there.
    ASSERT_EQ(SystemDB::initialize(S), 0);
    SystemDB::destroy();
    // The stored release-10 fixture is what a new install writes. Comparing its columns with the
    // upgraded file as sets, both ways, shows that the file has nothing missing and nothing extra,
    // whatever the column positions.
    const std::string stored = m_root.path() + "/release-10.sqlite";
    ASSERT_TRUE(vanetest::copyFixture("release-10/system-db.sqlite", stored));
    const Rows want = sortedColumns(stored);
    const Rows have = sortedColumns(S);
    Rows missing, extra;
    std::set_difference(want.begin(), want.end(), have.begin(), have.end(),
                        std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    EXPECT_EQ(missing, Rows{});
    EXPECT_EQ(extra, Rows{});
    // Both tables exist again only because SystemDB::initialize added them after the upgrade.
    EXPECT_EQ(sql(S, "SELECT name FROM sqlite_master WHERE name IN ('cbt_table', "
                     "'mac_cache_table') ORDER BY name;"),
              (Rows{{"cbt_table"}, {"mac_cache_table"}}));
    ASSERT_EQ(LogDB::initialize(L), 0);
    // 3 rows: the 1 row written with the release-1 file and the 2 rows that were only in the -wal.
    EXPECT_EQ(LogDB::countLogs(), 3);
    LogDB::destroy();
}

TEST_F(AgentUpdaterTest, FailedUpgradeLeavesTheLiveDatabasesAsTheyWere) {
    struct Case {
        const char *name;
        const char *change; // SQL on the release-1 system database, then on the log database
        const char *logChange;
        bool removeLog;
        const char *message;
    };
    // Each case breaks the release-1 pair in one way and expects its own log message. 'x1' is read
    // as release 0, as the expected text shows. An existing app_aware_bkp makes step 1's ALTER
    // TABLE fail. A missing log file gives code -3.
    const Case cases[] = {
        {"release 0", "", "UPDATE config_table SET value = '0';", false,
         "Failed to upgrade datase: version mismatch"},
        {"release not a number", "", "UPDATE config_table SET value = 'x1';", false,
         "current version 0 does not match expect version 1"},
        {"no release row", "", "DELETE FROM config_table;", false,
         "Failed to upgrade datase: internal error"},
        {"column already there", "ALTER TABLE task_table ADD app_aware_bkp INTEGER;", "", false,
         "Failed to update system dbschema"},
        {"no log database", "", "", true, "Failed to update agent, -3"},
    };
    // Each case starts from fresh files, so a change made by one case cannot reach the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(S.c_str());
        ::unlink(L.c_str());
        makeReleaseOnePair();
        sql(S, c.change);
        sql(L, c.logChange);
        // The checkpoint moves every log row into the main file, so the byte comparison with
        // readFile covers all of them.
        sql(L, "PRAGMA wal_checkpoint(TRUNCATE);");
        if (c.removeLog)
            ::unlink(L.c_str());
        const std::string systemBefore = readFile(S);
        const std::string logBefore = c.removeLog ? "" : readFile(L);
        ::unlink((W + "/log/log.txt").c_str());

        // Running twice shows that a failed run leaves nothing behind that changes the outcome of
        // the next run.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(AgentUpdater::update(), -1);
            EXPECT_EQ(status(), "update_error");
            EXPECT_EQ(readFile(S), systemBefore);
            EXPECT_EQ(exists(L), !c.removeLog);
            if (!c.removeLog) {
                EXPECT_EQ(readFile(L), logBefore);
            }
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
        }
        EXPECT_NE(log().find(c.message), std::string::npos) << log();
    }
}

// With no system database there is nothing to upgrade: the run succeeds, leaves the unreadable log
// file alone, makes no log folder, and still removes the stale .bak copies.
TEST_F(AgentUpdaterTest, NoSystemDatabaseTouchesNothingButLeftoverCopies) {
    writeFile(L, "not even a database");
    writeFile(S + ".bak", "left by a killed run");
    writeFile(L + ".bak-wal", "left by a killed run");
    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(readFile(L), "not even a database");
    EXPECT_FALSE(exists(W + "/log"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // The status file holds exactly what was written, so status() compares whole contents.
    writeServiceStatus(W, "updating");
    EXPECT_EQ(status(), "updating");
}

TEST_F(AgentUpdaterTest, CurrentDatabasesAreLeftInPlace) {
    // Files made by the current initialize code are already at the newest release. Unchanged
    // inodes show that the run neither copied nor swapped them.
    ASSERT_EQ(SystemDB::initialize(S), 0);
    SystemDB::destroy();
    ASSERT_EQ(LogDB::initialize(L), 0);
    LogDB::destroy();
    const ino_t systemInode = inodeOf(S);
    const ino_t logInode = inodeOf(L);

    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(inodeOf(S), systemInode);
    EXPECT_EQ(inodeOf(L), logInode);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(log().find("UpdaterV1"), std::string::npos) << "no step ran";
}

TEST_F(AgentUpdaterTest, StepsBelowTheFoundReleaseDoNothing) {
    makeReleaseOnePair();
    // Bring the pair to release 7 with the first six steps themselves.
    AgentUpdaterV1(W, S, L).Update();
    AgentUpdaterV2(W, S, L).Update();
    AgentUpdaterV3(W, S, L).Update();
    AgentUpdaterV4(W, S, L).Update();
    AgentUpdaterV5(W, S, L).Update();
    AgentUpdaterV6(W, S, L).Update();
    ASSERT_EQ(sql(L, "SELECT value FROM config_table;"), (Rows{{"7"}}));
    ASSERT_EQ(columnsOf(S, "task_table").back(), "wake_up");

    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(columnsOf(S, "task_table").back(), "backup_type");
    EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'release_version';"),
              (Rows{{"10"}}));
    const std::string text = log();
    // Step 6 finds release 7 and skips its change. Only steps from 7 on upgrade, so no "from 6 to
    // 7" line appears.
    EXPECT_NE(text.find("UpdaterV6: db curr ver = 7, expect ver = 6, target ver = 7"),
              std::string::npos);
    EXPECT_NE(text.find("current version 7  >= target version 7, do nothing"), std::string::npos);
    EXPECT_NE(text.find("Successfully upgrade database schema version from 7 to 8"),
              std::string::npos);
    EXPECT_EQ(text.find("from 6 to 7"), std::string::npos);
}

TEST_F(AgentUpdaterTest, ReleaseIsReadFromTheLogDatabaseAlone) {
    ASSERT_EQ(SystemDB::initialize(S), 0);
    SystemDB::destroy();
    ASSERT_EQ(LogDB::initialize(L), 0);
    LogDB::destroy();
    // Only the system database is set to '5'. The log database still holds the current release, so
    // no step runs and the '5' stays.
    sql(S, "UPDATE system_table SET value = '5' WHERE key = 'release_version';");

    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'release_version';"),
              (Rows{{"5"}}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A swap that stopped between the two files (the daemon killed) left the
// originals kept beside them; the next run puts them back and upgrades again.
TEST_F(AgentUpdaterTest, InterruptedSwapIsUndoneByTheNextRun) {
    makeReleaseOnePair();
    // Checkpointing first means the hard links made next hold every log row.
    sql(L, "PRAGMA wal_checkpoint(TRUNCATE);");
    // The hard links keep the old release-1 files as .orig, as a swap in progress would.
    ASSERT_EQ(::link(S.c_str(), (S + ".orig").c_str()), 0);
    ASSERT_EQ(::link(L.c_str(), (L + ".orig").c_str()), 0);
    // The system file was already replaced by an upgraded one.
    ::unlink(S.c_str());
    ASSERT_EQ(SystemDB::initialize(S), 0);
    SystemDB::destroy();

    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // A fresh system database has no snapshot rows, so ids 3 and 9 show that the release-1
    // original was put back and then upgraded.
    EXPECT_EQ(sql(S, "SELECT id FROM snapshot_table ORDER BY id;"), (Rows{{"3"}, {"9"}}));
    EXPECT_EQ(sql(L, "SELECT value FROM config_table;"), (Rows{{"10"}}));
}

// When the second file cannot be replaced after the first was, the first is
// put back and the run is a failure.
TEST_F(AgentUpdaterTest, HalfDoneSwapIsUndoneAndReportedAsAnError) {
    makeReleaseOnePair();
    // With the rollback journal there is no -wal, so the log is a single file that the immutable
    // flag covers in full and whose bytes can be compared.
    sql(L, "PRAGMA journal_mode = DELETE;");
    const std::string systemBefore = readFile(S);
    const std::string logBefore = readFile(L);

    // An immutable file cannot be replaced, even by root.
    int fd = ::open(L.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma expression sets FS_IMMUTABLE_FL and writes the flags only when reading them
    // succeeded. Setting the flag needs privileges and file-system support, so the test is skipped
    // without them.
    bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (!immutable) {
        ::close(fd);
        GTEST_SKIP() << "cannot make a file immutable here";
    }

    // Results are read while the flag is still set. The flag is then cleared so the second run can
    // replace the file and the temporary folder can be removed.
    const int result = AgentUpdater::update();
    const std::string statusAfter = status();
    const std::string systemAfter = readFile(S);
    const std::string logAfter = readFile(L);
    const std::string text = log();

    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(statusAfter, "update_error");
    EXPECT_EQ(systemAfter, systemBefore);
    EXPECT_EQ(logAfter, logBefore);
    EXPECT_NE(text.find("could not both be put in place"), std::string::npos) << text;
    // The failed run removes its upgraded copies as well as restoring the system file.
    EXPECT_FALSE(exists(S + ".bak"));
    EXPECT_FALSE(exists(L + ".bak"));

    // Once the file can be replaced again, the next run finishes the job.
    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(sql(L, "SELECT value FROM config_table;"), (Rows{{"10"}}));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The swap ends in one step: once both upgraded files are in place the run is
// done, also when it was killed between removing the two originals.
TEST_F(AgentUpdaterTest, ASwapKilledWhileRemovingTheOriginalsCountsAsDone) {
    makeReleaseOnePair();
    // First a complete upgrade, then the state a kill would leave is built by hand on top of it.
    ASSERT_EQ(AgentUpdater::update(), 0);
    // What such a kill leaves: the marker and one original of the old release.
    sql(L, "PRAGMA wal_checkpoint(TRUNCATE);");
    // The .orig is a copy of the upgraded log set back to release 1, plus the commit marker. The
    // marker must make the run treat the swap as done and remove the .orig instead of restoring
    // it.
    ASSERT_TRUE(writeFile(L + ".orig", readFile(L)));
    sql(L + ".orig", "UPDATE config_table SET value = '1';");
    ASSERT_TRUE(writeFile(W + "/upgrade-committed", "committed"));

    EXPECT_EQ(AgentUpdater::update(), 0);
    EXPECT_EQ(status(), "running");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(sql(L, "SELECT value FROM config_table;"), (Rows{{"10"}}));
    EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'release_version';"),
              (Rows{{"10"}}));
}

// A run killed in the middle of a step leaves the copy's rollback journal; it
// must not be replayed into the next run's fresh copy.
TEST_F(AgentUpdaterTest, ACopysJournalFromAKilledRunIsNotReplayedIntoTheNextCopy) {
    makeReleaseOnePair();
    // The same names the upgrade uses for its copies, so the next run meets this journal.
    const std::string systemCopy = S + ".bak";
    const std::string logCopy = L + ".bak";
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Steps 1 to 4 done on the copies, then killed inside the next change,
        // after SQLite wrote part of it to the file.
        if (BackupDB(S, systemCopy) != 0 || BackupDB(L, logCopy) != 0)
            ::_exit(2);
        AgentUpdaterV1(W, systemCopy, logCopy).Update();
        AgentUpdaterV2(W, systemCopy, logCopy).Update();
        AgentUpdaterV3(W, systemCopy, logCopy).Update();
        AgentUpdaterV4(W, systemCopy, logCopy).Update();
        sqlite3 *db = nullptr;
        sqlite3_open(systemCopy.c_str(), &db);
        // A one-page cache forces SQLite to write changed pages into the file during the open
        // transaction and keep the originals in the -journal. The 2000 rows of 500 random bytes,
        // about 1 MB, are far more than one page. _exit without a commit leaves that journal
        // behind.
        sqlite3_exec(db,
                     "PRAGMA cache_size = 1; BEGIN; CREATE TABLE filler (x); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                     "2000) INSERT INTO filler SELECT randomblob(500) FROM n;",
                     nullptr, nullptr, nullptr);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 2 would mean that the copies could not be made, so the journal would not come from
    // a killed step.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(exists(systemCopy + "-journal"));

    // The run must start its copies afresh instead of rolling the old journal into them. The
    // release and both snapshot rows show that it did.
    EXPECT_EQ(AgentUpdater::update(), 0) << log();
    EXPECT_EQ(this->status(), "running");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'release_version';"),
              (Rows{{"10"}}));
    EXPECT_EQ(sql(S, "SELECT id FROM snapshot_table ORDER BY id;"), (Rows{{"3"}, {"9"}}));
}

// A damaged activity log is moved aside and replaced by a fresh one; a
// damaged system database is never replaced.
TEST_F(AgentUpdaterTest, DamagedDatabases) {
    struct Case {
        const char *name;
        bool systemDamaged;
        std::string bytes;
    };
    // The first two cases damage the log, one with text and one with an empty file. The third
    // fills the system database with 5000 repeated bytes.
    const std::vector<Case> cases = {
        {"garbage log", false, "this is not a database, only some text\n"},
        {"empty log", false, ""},
        {"garbage system database", true, std::string(5000, '\x5a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case, including its .damaged copy and log, are removed so each
        // case starts alike.
        for (const std::string &file : {S, L, S + "-wal", L + "-wal", S + "-shm", L + "-shm",
                                        L + ".damaged", W + "/log/log.txt"})
            ::unlink(file.c_str());
        makeReleaseOnePair();
        sql(L, "PRAGMA wal_checkpoint(TRUNCATE);");
        // The damaged file's -wal and -shm are removed so that only its bytes remain to be read.
        const std::string damaged = c.systemDamaged ? S : L;
        ::unlink((damaged + "-wal").c_str());
        ::unlink((damaged + "-shm").c_str());
        ASSERT_TRUE(writeFile(damaged, c.bytes));

        const int result = AgentUpdater::update();
        // A damaged system database fails the run and is left byte for byte as it was.
        if (c.systemDamaged) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(status(), "update_error");
            EXPECT_EQ(readFile(S), c.bytes);
            EXPECT_NE(log().find("The system database '" + S + "' is damaged"), std::string::npos)
                << log();
            continue;
        }
        EXPECT_EQ(result, 0) << log();
        EXPECT_EQ(status(), "running");
        // The damaged log is kept unchanged as .damaged, a new log takes its place at release 10,
        // and the system rows are upgraded.
        EXPECT_TRUE(exists(L + ".damaged"));
        EXPECT_EQ(readFile(L + ".damaged"), c.bytes);
        EXPECT_EQ(sql(L, "SELECT value FROM config_table WHERE key = 'release_version';"),
                  (Rows{{"10"}}));
        EXPECT_EQ(sql(S, "SELECT value FROM system_table WHERE key = 'release_version';"),
                  (Rows{{"10"}}));
        EXPECT_EQ(sql(S, "SELECT id FROM snapshot_table ORDER BY id;"), (Rows{{"3"}, {"9"}}));
        EXPECT_NE(log().find("[ERROR]"), std::string::npos);
        EXPECT_NE(log().find("is damaged; it is kept as '" + L + ".damaged'"), std::string::npos)
            << log();
        // And the next start serves.
        EXPECT_EQ(AgentUpdater::update(), 0);
    }
}

namespace {

// File-scope state, because the hook is a plain function with no context. It is set only in the
// forked child that runs the hooked upgrade.
int s_killAt = 0;
int s_steps = 0;
// Chosen apart from the child's normal exit codes 0 and 1, so a kill can be told from an ordinary
// end.
constexpr int kKilled = 99;

// Calls named "sql" are not counted, so only file-system steps count. At the s_killAt-th counted
// call the process ends with _exit, which runs no cleanup, like a kill. With s_killAt 3, the first
// two calls return and the third ends the process.
void killAtStep(const char *step, const std::string &) {
    if (std::string(step) == "sql")
        return;
    if (++s_steps == s_killAt)
        ::_exit(kKilled);
}

// In a process of its own: a release-one pair in its own root, an upgrade
// killed at the n-th file-system step, then a restart. 0 when the restart
// upgraded with every row, 2 when the upgrade ended before step n, else 1.
int killAndRestart(const std::string &root, int killAt) {
    ::setenv("HALCYRA_ROOT", root.c_str(), 1);
    // The same layout the fixture builds, made here because this function runs in a process of its
    // own without the fixture.
    const std::string W = root + "/Library/Norvane/Halcyra/data";
    const std::string A = root + "/Applications/Norvane Halcyra Agent.app/Contents/Resources";
    for (const std::string &folder : {W, A}) {
        for (size_t pos = 1; pos <= folder.size(); ++pos) {
            if (pos == folder.size() || folder[pos] == '/')
                ::mkdir(folder.substr(0, pos).c_str(), 0755);
        }
    }
    const std::string S = W + "/system-db.sqlite";
    const std::string L = W + "/log-db.sqlite";
    // A setup failure counts as a failure (1), not as reaching the end.
    if (!sql(S, kReleaseOneSystem).empty() || sql(L, kReleaseOneLog) != Rows{{"wal"}})
        return 1;

    pid_t child = ::fork();
    if (child == 0) {
        // The hook is set only in this child. The restart below runs in the parent without it,
        // because s_killAt and the hook change only in the child's copy.
        s_killAt = killAt;
        AgentUpdater::setStepHook(killAtStep);
        ::_exit(AgentUpdater::update() == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 1;
    // An exit of 0 means the upgrade finished before reaching step n. The restart is still
    // checked, and the result is 2.
    const bool killed = WEXITSTATUS(status) == kKilled;
    if (!killed && WEXITSTATUS(status) != 0)
        return 1;

    // The restart must reach release 10 in both files and keep each row from the release-1 pair.
    // No rows were added to the -wal here, so the log holds 1 row.
    const bool upgraded =
        AgentUpdater::update() == 0 && readFile(W + "/service-status") == "running" &&
        sql(S, "SELECT value FROM system_table WHERE key = 'release_version';") == Rows{{"10"}} &&
        sql(L, "SELECT value FROM config_table WHERE key = 'release_version';") == Rows{{"10"}} &&
        sql(S, "SELECT id FROM snapshot_table ORDER BY id;") == Rows{{"3"}, {"9"}} &&
        sql(S, "SELECT server_name, token FROM connection_table;") == Rows{{"nas", "tok"}} &&
        sql(S, "SELECT value FROM system_table WHERE key = 'device_name';") ==
            Rows{{"Ann's Mac"}} &&
        sql(L, "SELECT count(*) FROM log_table;") == Rows{{"1"}};
    if (!upgraded) {
        std::fprintf(stderr, "step %d: %s\n", killAt, readFile(W + "/log/log.txt").c_str());
        return 1;
    }
    // A run counts as upgraded only if the restart also cleared every copy, original and marker.
    for (const std::string &left : {S + ".orig", L + ".orig", S + ".bak", L + ".bak",
                                    S + ".bak-journal", W + "/upgrade-committed"}) {
        if (exists(left)) {
            std::fprintf(stderr, "step %d left %s\n", killAt, left.c_str());
            return 1;
        }
    }
    return killed ? 0 : 2;
}

} // namespace

// The upgrade killed at each of its file-system steps in turn (link, rename,
// unlink, write): the next start upgrades the pair, with every row, or finds
// it upgraded already.
TEST(AgentUpdaterCrashTest, KilledAtEveryFileSystemStepTheNextStartUpgrades) {
    TempDir dir;
    // Four kill points run at once, each in its own root under dir, in forked processes.
    constexpr int kAtOnce = 4;
    int reachedEnd = 0;
    int killedRuns = 0;
    // Batches continue until one contains a run that ended before its kill point, with 400 as a
    // limit. If the upgrade has 37 file-system steps, the batch 37–40 gives code 0 for 37 and 2
    // for 38, 39 and 40. reachedEnd becomes 38 and killedRuns becomes 37.
    for (int first = 1; reachedEnd == 0 && first < 400; first += kAtOnce) {
        std::vector<std::pair<int, pid_t>> runs;
        for (int n = first; n < first + kAtOnce; ++n) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
                ::_exit(killAndRestart(dir.path() + "/n" + std::to_string(n), n));
            runs.emplace_back(n, pid);
        }
        for (const auto &run : runs) {
            int status = 0;
            ASSERT_EQ(::waitpid(run.second, &status, 0), run.second);
            ASSERT_TRUE(WIFEXITED(status)) << "step " << run.first;
            const int code = WEXITSTATUS(status);
            // Code 1 means the restart did not upgrade, left files behind, or the setup or run
            // failed.
            EXPECT_NE(code, 1) << "killed at step " << run.first;
            // Runs are waited for in order of n, so the first code 2 seen is the lowest kill point
            // past the end.
            if (code == 2 && reachedEnd == 0)
                reachedEnd = run.first;
            if (code == 0)
                ++killedRuns;
        }
    }
    EXPECT_GT(reachedEnd, 0);
    // Every step before the end was tried.
    EXPECT_EQ(killedRuns, reachedEnd - 1);
}
