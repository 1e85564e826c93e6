#include "system-db/system-db.h"
#include "system-db/tests/sqlite_probe.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class SystemDBTest : public ::testing::Test {
protected:
    void SetUp() override { m_path = m_dir.file("data/system-db.sqlite"); }
    void TearDown() override { SystemDB::destroy(); }

    vanetest::TempDir m_dir;
    std::string m_path;
};

TEST_F(SystemDBTest, NewFileHasExactlyTheReleaseTenSchema) {
    ASSERT_EQ(0, SystemDB::initialize(m_path));

    // Column order is part of the format: one reader selects * and reads by position.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"connection_table", "CREATE TABLE connection_table ("
                             "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                             "server_name TEXT DEFAULT '', "
                             "server_ip TEXT DEFAULT '', "
                             "server_port INTEGER DEFAULT 0, "
                             "username TEXT COLLATE NOCASE DEFAULT '', "
                             "qv_id TEXT DEFAULT '', "
                             "token TEXT NOT NULL DEFAULT '', "
                             "encrypt_backup INTEGER DEFAULT 0, "
                             "proxy_info TEXT DEFAULT '', "
                             "conn_mode INTEGER DEFAULT 0, "
                             "ssl_allow_untrust INTEGER DEFAULT 1, "
                             "ssl_signature TEXT DEFAULT '')"},
        {"task_table", "CREATE TABLE task_table ("
                       "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
                       "name VARCHAR NOT NULL, "
                       "task_uuid VARCHAR NOT NULL, "
                       "enabled INTEGER NOT NULL, "
                       "backup_type INTEGER NOT NULL, "
                       "source_type INTEGER NOT NULL, "
                       "custom_volume VARCHAR NOT NULL, "
                       "backup_external INTEGER NOT NULL, "
                       "trigger_type INTEGER NOT NULL, "
                       "compression INTEGER NOT NULL, "
                       "encryption INTEGER NOT NULL, "
                       "schedule_content VARCHAR NOT NULL, "
                       "app_aware_bkp INTEGER NOT NULL, "
                       "last_backup_success_time INTEGER NOT NULL, "
                       "pre_post_script_setting VARCHAR NOT NULL, "
                       "backup_cache_content VARCHAR NOT NULL, "
                       "windows_working_state INTEGER NOT NULL, "
                       "shutdown_after_complete INTEGER NOT NULL, "
                       "wake_up INTEGER NOT NULL)"},
        {"snapshot_table", "CREATE TABLE snapshot_table ("
                           "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "task_id INTEGER NOT NULL, "
                           "qv_id VARCHAR NOT NULL, "
                           "task_uuid VARCHAR NOT NULL, "
                           "version_id INTEGER DEFAULT 0, "
                           "base_version_id INTEGER DEFAULT -1, "
                           "base_snapshot_id INTEGER DEFAULT 0, "
                           "create_time INTEGER DEFAULT 0, "
                           "error INTEGER DEFAULT 0, "
                           "status VARCHAR NOT NULL, "
                           "content TEXT DEFAULT '')"},
        {"backup_restore_event_table", "CREATE TABLE backup_restore_event_table ("
                                       "id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
                                       "running_task_id INTEGER NOT NULL, "
                                       "task_id INTEGER NOT NULL, "
                                       "task_uuid VARCHAR NOT NULL, "
                                       "result_id INTEGER NOT NULL, "
                                       "running_task_status INTEGER NOT NULL, "
                                       "running_task_error_code INTEGER NOT NULL, "
                                       "task_name VARCHAR NOT NULL, "
                                       "event_type INTEGER NOT NULL, "
                                       "next_retry_time INTEGER NOT NULL, "
                                       "snapshot_id INTEGER NOT NULL, "
                                       "base_snapshot_id INTEGER NOT NULL, "
                                       "version_id INTEGER NOT NULL, "
                                       "base_version_id INTEGER NOT NULL, "
                                       "resume_info VARCHAR NOT NULL, "
                                       "trigger_type INTEGER NOT NULL, "
                                       "trigger_event INTEGER NOT NULL, "
                                       "data_format INTEGER NOT NULL, "
                                       "encryption INTEGER NOT NULL, "
                                       "total_size INTEGER NOT NULL, "
                                       "current_size INTEGER NOT NULL, "
                                       "destination VARCHAR NOT NULL, "
                                       "conflict_handle VARCHAR NOT NULL)"},
        {"system_table", "CREATE TABLE system_table ("
                         "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
                         "value VARCHAR NOT NULL)"},
        {"cbt_table", "CREATE TABLE cbt_table ("
                      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                      "snapshot_id INTEGER NOT NULL, "
                      "base_snapshot_id INTEGER NOT NULL, "
                      "task_uuid VARCHAR NOT NULL, "
                      "volume_name VARCHAR NOT NULL, "
                      "block_size INTEGER NOT NULL, "
                      "path VARCHAR NOT NULL)"},
        {"mac_cache_table", "CREATE TABLE mac_cache_table ("
                            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                            "snapshot_id INTEGER NOT NULL, "
                            "folder VARCHAR NOT NULL, "
                            "file_path VARCHAR NOT NULL, "
                            "mtime VARCHAR NOT NULL, "
                            "md5 VARCHAR NOT NULL)"},
    };
    dbtest::Rows rows = dbtest::query(
        m_path, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                "ORDER BY rowid;");
    ASSERT_EQ(expected.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ("table", rows[i][0]);
        EXPECT_EQ(expected[i].first, rows[i][1]);
        EXPECT_EQ(expected[i].second, rows[i][2]);
    }
    EXPECT_EQ((dbtest::Rows{{"release_version", "10"}}),
              dbtest::query(m_path, "SELECT key, value FROM system_table;"));
    // Default rollback journal: no pragma changes it.
    EXPECT_EQ((dbtest::Rows{{"delete"}}), dbtest::query(m_path, "PRAGMA journal_mode;"));
}

TEST_F(SystemDBTest, ExistingFileKeepsItsRowsAndRelease) {
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    SystemDB::destroy();
    dbtest::query(m_path, "UPDATE system_table SET value = '9' WHERE key = 'release_version';"
                          "INSERT INTO system_table (key, value) VALUES ('k', 'v');");
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    EXPECT_EQ((dbtest::Rows{{"release_version", "9"}, {"k", "v"}}),
              dbtest::query(m_path, "SELECT key, value FROM system_table ORDER BY rowid;"));
    EXPECT_EQ((dbtest::Rows{{"7"}}),
              dbtest::query(m_path, "SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                                    "AND name NOT LIKE 'sqlite_%';"));
}

TEST_F(SystemDBTest, SecondInitializeKeepsTheFirstFile) {
    ASSERT_EQ(0, SystemDB::initialize(m_path));
    std::string other = m_dir.file("other/system-db.sqlite");
    EXPECT_EQ(0, SystemDB::initialize(other));
    EXPECT_EQ(-1, dbtest::modeOf(other));
    // Open and close may be repeated.
    SystemDB::destroy();
    SystemDB::destroy();
    EXPECT_EQ(0, SystemDB::initialize(other));
    EXPECT_EQ(0600, dbtest::modeOf(other));
}

TEST_F(SystemDBTest, FileAndFolderArePrivate) {
    // A folder made by someone else with the usual 0755 and a file left 0644.
    ASSERT_EQ(0, mkdir(m_dir.file("data").c_str(), 0755));
    ASSERT_EQ(0, chmod(m_dir.file("data").c_str(), 0755));
    ASSERT_TRUE(vanetest::writeFile(m_path, ""));
    ASSERT_EQ(0, chmod(m_path.c_str(), 0644));

    ASSERT_EQ(0, SystemDB::initialize(m_path));
    EXPECT_EQ(0700, dbtest::modeOf(m_dir.file("data")));
    EXPECT_EQ(0600, dbtest::modeOf(m_path));

    // A fresh folder and file are created private.
    SystemDB::destroy();
    std::string fresh = m_dir.file("new/deeper/system-db.sqlite");
    ASSERT_EQ(0, SystemDB::initialize(fresh));
    EXPECT_EQ(0700, dbtest::modeOf(m_dir.file("new/deeper")));
    EXPECT_EQ(0600, dbtest::modeOf(fresh));
}

TEST_F(SystemDBTest, UnusableFileFailsToOpen) {
    // Not a database: the schema cannot be applied.
    ASSERT_EQ(0, mkdir(m_dir.file("data").c_str(), 0700));
    ASSERT_TRUE(vanetest::writeFile(m_path, std::string(4096, 'x')));
    EXPECT_EQ(-1, SystemDB::initialize(m_path));
    // A folder where the file should be.
    EXPECT_EQ(-1, SystemDB::initialize(m_dir.path()));
    // The path's folder is a file.
    EXPECT_EQ(-1, SystemDB::initialize(m_path + "/system-db.sqlite"));

    // Nothing stays open: a good path works afterwards.
    EXPECT_EQ(0, SystemDB::initialize(m_dir.file("good/system-db.sqlite")));
}

} // namespace
