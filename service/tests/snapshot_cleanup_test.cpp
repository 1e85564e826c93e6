// Script paths, script files and changed-block files of the clean-up.
#include "macsim/clock.h"
#include "service/snapshot_cleanup.h"
#include "system-db/system-db-data.h"
#include "system-db/system-db.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so any nested test path can be written.
void touch(const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
}

class CleanupFiles : public ::testing::Test {
protected:
    // Expected path under the script folder, below the temporary root that m_env sets in the
    // environment.
    std::string script(const std::string &rest) const {
        return m_root.path() + "/Library/Norvane/Halcyra/data/script/" + rest;
    }

    vanetest::TempDir m_root;
    // Members are built in declaration order, so m_root already exists when its path is read here.
    vanetest::ScopedEnv m_env{"HALCYRA_ROOT", m_root.path()};
};

} // namespace

TEST_F(CleanupFiles, ScriptPaths) {
    // An empty uuid gives the script folder itself, without its trailing slash.
    EXPECT_EQ(getScriptWorkingDirectory(""), script("").substr(0, script("").size() - 1));
    EXPECT_EQ(getScriptWorkingDirectory("abc-uuid"), script("abc-uuid"));
    // The suffix is appended directly after pre or post, so a run number is part of the suffix, as
    // in post3.log.tmp.
    EXPECT_EQ(generateScriptPath("U", false, "3.log.tmp"), script("U/post3.log.tmp"));
    EXPECT_EQ(generateScriptPath("U", true, ".sh"), script("U/pre.sh"));
}

TEST_F(CleanupFiles, ScriptOutputOfOneRunAndScriptsGoOthersStay) {
    const std::vector<std::string> run3 = {"U/pre3.log.tmp", "U/post3.log.tmp", "U/pre3.log",
                                           "U/post3.log"};
    // Files with a similar prefix but another run number (4, 33), the script itself, and run 3 of
    // another task must all survive.
    const std::vector<std::string> kept = {"U/pre4.log", "U/post33.log", "U/post.sh", "V/pre3.log"};
    for (const std::string &file : run3) {
        touch(script(file));
    }
    for (const std::string &file : kept) {
        touch(script(file));
    }
    touch(script("U/pre.sh"));
    std::ofstream(m_root.file("outside.log")) << "keep";
    {
        vanetest::LogCapture log;
        // 3 is the run number and 42 the task id, which appears in the log line checked below.
        CleanupScriptOutputFile(3, 42, "U");
        // Nothing left to remove is no failure.
        CleanupScriptOutputFile(3, 42, "U");
        // A task uuid is one folder name, never a way out of the script folder.
        CleanupScriptOutputFile(3, 42, "..");
        EXPECT_EQ(log.text().find("Failed remove"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("task uuid of task 42 is no folder name"), std::string::npos);
    }
    for (const std::string &file : run3) {
        EXPECT_FALSE(fs::exists(script(file))) << file;
    }
    for (const std::string &file : kept) {
        EXPECT_TRUE(fs::exists(script(file))) << file;
    }

    TaskInfo task;
    task.id = 9;
    task.task_uuid = "U";
    task.pre_script_extension = ".sh";
    // A suffix that climbs out of the script folder; cleanScript(false, task) must leave
    // outside.log in place.
    task.post_script_extension = "/../../../../../../outside.log";
    cleanScript(true, task);
    EXPECT_FALSE(fs::exists(script("U/pre.sh")));
    cleanScript(false, task);
    EXPECT_TRUE(fs::exists(m_root.file("outside.log")));
    task.post_script_extension = ".sh";
    cleanScript(false, task);
    EXPECT_FALSE(fs::exists(script("U/post.sh")));
}

TEST_F(CleanupFiles, ChangeTrackingFilesUpToTheVersionRowsFirst) {
    ASSERT_EQ(SystemDB::initialize(m_root.file("system-db.sqlite")), 0);
    const std::string folder = m_root.path() + "/Library/Norvane/Halcyra/data/cbt/";
    std::vector<CbtInfo> rows;
    // Nine versions of task T, each based on the previous one.
    for (uint64_t snapshot = 1; snapshot <= 9; ++snapshot) {
        CbtInfo row;
        row.snapshot_id = snapshot;
        row.base_snapshot_id = snapshot - 1;
        row.task_uuid = "T";
        row.volume_name = "vol";
        row.path = folder + "T_" + std::to_string(snapshot);
        touch(row.path);
        rows.push_back(row);
    }
    // Same version number as one of T's rows but another task, so it must survive the clean-up of
    // T.
    CbtInfo other;
    other.snapshot_id = 2;
    other.task_uuid = "other";
    other.path = folder + "other_2";
    touch(other.path);
    rows.push_back(other);
    // A row whose file was replaced by a link: the link goes, its target stays.
    std::ofstream(m_root.file("precious")) << "keep";
    fs::remove(folder + "T_5");
    fs::create_symlink(m_root.file("precious"), folder + "T_5");
    ASSERT_EQ(SystemDB::addCbtFile(rows), 0);

    // Removes T's files for versions up to and including 7; at T_5 the link is removed while
    // precious stays.
    CleanupCbtFile(7, "T");
    for (uint64_t snapshot = 1; snapshot <= 9; ++snapshot) {
        EXPECT_EQ(fs::exists(fs::symlink_status(folder + "T_" + std::to_string(snapshot))),
                  snapshot > 7)
            << snapshot;
    }
    EXPECT_TRUE(fs::exists(other.path));
    EXPECT_TRUE(fs::exists(m_root.file("precious")));
    std::vector<CbtInfo> left;
    // The rows go as well: what remains is the other task's row, then T's versions 8 and 9.
    ASSERT_EQ(SystemDB::getCbtFile(0, 0, "", "", left), 0);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].task_uuid, "other");
    EXPECT_EQ(left[1].snapshot_id, 8u);
    EXPECT_EQ(left[2].snapshot_id, 9u);
    SystemDB::destroy();
}

// /bin/true would exit with 0, so the -1 shows that the script was not run in this environment.
TEST(ScriptRun, ScriptsDoNotRunHere) {
    int exitCode = 0;
    executeBlockingScript(
        "/bin/true", "/", "out", [] { return false; }, 10, exitCode);
    EXPECT_EQ(exitCode, -1);
}
