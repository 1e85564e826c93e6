// The replay files on disk: the shipped archive is unpacked once, and only
// when it stays inside the replay folder.

#include "event-handlers/running-task/run_pipeline_job.h"
#include "platform/mac/paths.h"
#include "platform/mac/replay_template_tables.h"
#include "testing/support/fake_tools.h"
#include "testing/support/temp_dir.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An archive member for writeArchive. A non-empty hardlink makes it a hard link to that path. A
// name ending in '/' makes it a folder when neither link is set.
struct Member {
    std::string name;
    std::string link; // non-empty: a symbolic link to this
    std::string hardlink;
};

// A tar archive (bzip2-compressed when asked) of these members.
void writeArchive(const std::string &path, const std::vector<Member> &members, bool bzip2) {
    // Uses the restricted pax tar format. With bzip2 set, a bzip2 filter compresses the whole
    // stream, like the shipped .tar.bz2.
    archive *out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    if (bzip2) {
        archive_write_add_filter_bzip2(out);
    }
    // On failure, ASSERT_EQ only returns from this helper; the failure is still recorded against
    // the calling test.
    ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(out, path.c_str()));
    for (const Member &member : members) {
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_perm(entry, 0644);
        // Each regular file holds "replay of " plus its archive name, e.g. "replay of
        // replay_file/<name>", which the real-tools test reads back.
        const std::string body = "replay of " + member.name;
        if (!member.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.link.c_str());
        } else if (!member.hardlink.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, member.hardlink.c_str());
        } else if (member.name.back() == '/') {
            archive_entry_set_filetype(entry, AE_IFDIR);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(body.size()));
        }
        ASSERT_EQ(ARCHIVE_OK, archive_write_header(out, entry));
        // Bytes follow the header only for plain files. Hard-link entries are also typed regular
        // but have no size set, so no body is written for them.
        if (archive_entry_filetype(entry) == AE_IFREG && member.hardlink.empty()) {
            archive_write_data(out, body.data(), body.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// The layout the preparation expects: the replay_file/ folder entry followed by one regular file
// for each REPLAY_FILES name.
std::vector<Member> shippedMembers() {
    std::vector<Member> members = {{"replay_file/", "", ""}};
    for (const std::string &name : REPLAY_FILES) {
        members.push_back({"replay_file/" + name, "", ""});
    }
    return members;
}

class PrepareTemplateTest : public ::testing::Test {
protected:
    std::string resources() const { return Paths::getInstance()->getDaemonFolderPath(); }
    // Every replay file path is built from the daemon folder that Paths reports.
    std::string replayFile(const std::string &name) const {
        return resources() + "/replay_file/" + name;
    }
    // Creates every expected replay file, each holding its own name. The first scenario shows that
    // once all are present, no tool runs.
    void writeAllReplayFiles() {
        for (const std::string &name : REPLAY_FILES) {
            fs::create_directories(resources() + "/replay_file");
            std::ofstream(replayFile(name)) << name;
        }
    }

    vanetest::TempDir m_dir;
    // Declared after m_dir, so the variable is set to an existing temp folder for the fixture's
    // lifetime.
    vanetest::ScopedEnv m_root{"HALCYRA_ROOT", m_dir.path()};
    RunPipelineJob job{nullptr};
};

class PrepareTemplateFakeToolsTest : public PrepareTemplateTest {
protected:
    // Creates the folder so archives and replay files can be written before prepareTemplate runs.
    void SetUp() override { fs::create_directories(resources()); }
    vanetest::FakeTool bunzip2{m_dir.path(), "/usr/bin/bunzip2"};
    vanetest::FakeTool tar{m_dir.path(), "/usr/bin/tar"};
};

TEST_F(PrepareTemplateFakeToolsTest, UnpacksOnlyWhatIsMissingWithTheStepsStillNeeded) {
    const std::string compressed = resources() + "/replay_file.tar.bz2";
    const std::string plain = resources() + "/replay_file.tar";
    const std::vector<std::string> tarArgs = {"-xf", plain, "-C", resources()};
    // Both fakes get an empty reply for any call, which prepareTemplate treats as success: it
    // returns 0 below.
    bunzip2.otherwise({});
    tar.otherwise({});

    // Everything in place: nothing runs.
    writeAllReplayFiles();
    EXPECT_EQ(0, job.prepareTemplate());
    EXPECT_TRUE(bunzip2.calls().empty());
    EXPECT_TRUE(tar.calls().empty());

    // One file gone, the archive still compressed: both steps, paths whole.
    fs::remove(replayFile("2048_replay_file"));
    // The content does not matter because bunzip2 is faked. The file's presence alone selects the
    // decompress step.
    std::ofstream(compressed) << "compressed";
    EXPECT_EQ(0, job.prepareTemplate());
    EXPECT_EQ(std::vector<std::vector<std::string>>{{compressed}}, bunzip2.calls());
    EXPECT_EQ(std::vector<std::vector<std::string>>{tarArgs}, tar.calls());

    // Decompressed by an earlier run: tar alone.
    bunzip2.clearCalls();
    tar.clearCalls();
    fs::remove(compressed);
    // A real uncompressed archive. With no .tar.bz2 present, only tar is expected to run.
    writeArchive(plain, shippedMembers(), false);
    EXPECT_EQ(0, job.prepareTemplate());
    EXPECT_TRUE(bunzip2.calls().empty());
    EXPECT_EQ(std::vector<std::vector<std::string>>{tarArgs}, tar.calls());

    // A failing step fails the preparation.
    tar.clearCalls();
    // tar is now set to fail, so the preparation must return -1.
    tar.otherwise({"", "tar: broken", 2});
    EXPECT_EQ(-1, job.prepareTemplate());
    std::ofstream(compressed) << "compressed";
    bunzip2.otherwise({"", "bunzip2: bad", 1});
    tar.clearCalls();
    // With the compressed archive back and bunzip2 failing, tar is never reached: decompression
    // must succeed before extraction runs.
    EXPECT_EQ(-1, job.prepareTemplate());
    EXPECT_TRUE(tar.calls().empty());
}

TEST_F(PrepareTemplateFakeToolsTest, AnArchiveReachingOutsideTheReplayFolderIsNotUnpacked) {
    // No replay files are written in this fixture, so every run goes on to the unpack step and
    // must stop at the archive check.
    tar.otherwise({});
    const std::string plain = resources() + "/replay_file.tar";
    // Each case adds one escaping member to an otherwise valid shipped archive: an absolute path,
    // a ../ climb, a top-level file, a symbolic or hard link aimed at a system file, and a sibling
    // folder whose name only starts with replay_file, which is why the check must include the
    // trailing slash.
    const std::vector<std::pair<const char *, std::vector<Member>>> cases = {
        {"absolute name", {{"/etc/cron.d/job", "", ""}}},
        {"dot-dot", {{"replay_file/../../../etc/passwd", "", ""}}},
        {"outside the folder", {{"Info.plist", "", ""}}},
        {"symbolic link", {{"replay_file/128_replay_file", "/etc/shadow", ""}}},
        {"hard link", {{"replay_file/128_replay_file", "", "/etc/shadow"}}},
        {"folder look-alike", {{"replay_file_x/128_replay_file", "", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        std::vector<Member> members = shippedMembers();
        members.insert(members.end(), c.second.begin(), c.second.end());
        writeArchive(plain, members, false);
        tar.clearCalls();
        EXPECT_EQ(-1, job.prepareTemplate());
        // tar must not run at all, so nothing from the archive lands on disk, not even partially.
        EXPECT_TRUE(tar.calls().empty());
    }
}

TEST_F(PrepareTemplateTest, TheShippedArchiveUnpacksWithTheSystemsTools) {
    // Uses the system's real bunzip2 and tar, so a real bzip2-compressed archive is written.
    fs::create_directories(resources());
    const std::string compressed = resources() + "/replay_file.tar.bz2";
    writeArchive(compressed, shippedMembers(), true);
    ASSERT_EQ(0, job.prepareTemplate());
    for (const std::string &name : REPLAY_FILES) {
        std::ifstream in(replayFile(name));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ("replay of replay_file/" + name, text);
    }
    // bunzip2 replaces the .bz2 with the .tar, and the .tar stays after extraction.
    EXPECT_FALSE(fs::exists(compressed));
    EXPECT_TRUE(fs::exists(resources() + "/replay_file.tar"));
}

} // namespace
