// Folder listing: entries, skips, errors, the cap and links onto other volumes.
#include "service-handlers/folder_listing.h"

#include "lib/protocol/pobject.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture whose members build a temporary root that the HALCYRA_ROOT variable points at, so the
// listing code sees that folder as the Mac's "/".
class FolderListingTest : public ::testing::Test {
protected:
    // Builds one entry of each kind the cases check: three folders, a regular file, a link to that
    // file and a FIFO.
    void SetUp() override {
        // The Mac's "/" is the temporary folder.
        ASSERT_EQ(0, ::mkdir((m_root.path() + "/Applications").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((m_root.path() + "/Users").c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((m_root.path() + "/empty").c_str(), 0755));
        touch("/notes.txt");
        // The link target is relative, so it resolves inside the temporary root wherever that
        // folder was made.
        ASSERT_EQ(0, ::symlink("notes.txt", (m_root.path() + "/to-notes").c_str()));
        // The FIFO is neither a folder nor a regular file; the first case expects it listed with
        // is_dir false and dropped when only folders are asked for.
        ASSERT_EQ(0, ::mkfifo((m_root.path() + "/pipe").c_str(), 0600));
    }

    // Creates an empty file at a Mac path under the root; the ASSERT_LE only returns from this
    // helper, so the calling test keeps running after a failed open.
    void touch(const std::string &macPath) {
        const int fd = ::open((m_root.path() + macPath).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_LE(0, fd);
        ::close(fd);
    }

    // name -> is_dir, checking each entry's path on the way.
    std::map<std::string, bool> entries(const PObject &list, const std::string &prefix) {
        std::map<std::string, bool> out;
        for (const PObject &entry : list.asArray()) {
            // Each entry must have exactly three members, so an extra field in the listing fails
            // here.
            EXPECT_EQ(3u, entry.getMembers().size());
            // The path is the prefix plus the name, so for "/empty/" an entry "x" would have to
            // read "/empty//x".
            EXPECT_EQ(prefix + entry["name"].asString(), entry["path"].asString());
            out[entry["name"].asString()] = entry["is_dir"].asBool();
        }
        return out;
    }

    // Declared before m_env: members are built in declaration order, so the path exists when the
    // variable is set.
    vanetest::TempDir m_root;
    vanetest::ScopedEnv m_env{"HALCYRA_ROOT", m_root.path()};
};

TEST_F(FolderListingTest, ListsEntriesWithTypesAndPaths) {
    struct Case {
        const char *path;
        bool foldersOnly;
        const char *prefix;
        std::map<std::string, bool> expected;
    };
    const Case cases[] = {
        // Links count as folders, also when only folders are asked for.
        {"/", false, "/",
         {{"Applications", true},
          {"Users", true},
          {"empty", true},
          {"notes.txt", false},
          {"to-notes", true},
          {"pipe", false}}},
        {"/", true, "/", {{"Applications", true}, {"Users", true}, {"empty", true}, {"to-notes", true}}},
        {"/empty", false, "/empty/", {}},
        // A trailing separator is kept as it is: the separator doubles.
        {"/empty/", true, "/empty//", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PObject list;
        // Zero means success; ASSERT stops the case so entries() never walks a list that is not an
        // array.
        ASSERT_EQ(0, listFolder(c.path, c.foldersOnly, list));
        ASSERT_TRUE(list.isArray());
        EXPECT_EQ(c.expected, entries(list, c.prefix));
    }
}

TEST_F(FolderListingTest, MissingFolderGivesTheOpenErrorAndAppendsNothing) {
    vanetest::LogCapture log;
    PObject list;
    // Starting from an empty array keeps asArray() valid after the failing call, so the test can
    // show that nothing was appended.
    list = PObject::array_type();
    EXPECT_EQ(-ENOENT, listFolder("/no-such-folder", false, list));
    EXPECT_TRUE(list.asArray().empty());
    EXPECT_NE(std::string::npos, log.text().find("FSOpenDir failed"));
    // A regular file given as the folder gives -ENOTDIR, not -ENOENT; the same list is reused.
    EXPECT_EQ(-ENOTDIR, listFolder("/notes.txt", false, list));
}

TEST_F(FolderListingTest, LargeFolderIsCutAtTheCap) {
    const std::string big = m_root.path() + "/big";
    ASSERT_EQ(0, ::mkdir(big.c_str(), 0755));
    // Three files past kMaxFolderEntries, so a listing that ignored the cap would return three
    // more.
    for (size_t i = 0; i < kMaxFolderEntries + 3; ++i) {
        touch("/big/f" + std::to_string(i));
    }
    PObject list;
    EXPECT_EQ(0, listFolder("/big", false, list));
    // Cutting at the cap is not an error: the call still returns 0 and the list holds exactly
    // kMaxFolderEntries entries.
    EXPECT_EQ(kMaxFolderEntries, list.asArray().size());
}

TEST_F(FolderListingTest, LinkOntoAnotherVolumeIsNotFollowed) {
    // /proc is a file system of its own wherever these tests run.
    struct stat here {};
    struct stat other {};
    ASSERT_EQ(0, ::stat(m_root.path().c_str(), &here));
    // Skips when /proc/self cannot be read or shares the temporary root's device number, since no
    // link would then cross onto another volume.
    if (::stat("/proc/self", &other) != 0 || other.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system to link to";
    }
    ASSERT_EQ(0, ::symlink("/proc", (m_root.path() + "/Users/elsewhere").c_str()));
    // A link on the same volume is followed.
    ASSERT_EQ(0, ::symlink("../Applications", (m_root.path() + "/Users/apps").c_str()));
    touch("/Applications/Tool.app");

    PObject list;
    // Both the link itself and a path through it are refused with -EXDEV.
    EXPECT_EQ(-EXDEV, listFolder("/Users/elsewhere", false, list));
    EXPECT_EQ(-EXDEV, listFolder("/Users/elsewhere/self", false, list));
    EXPECT_TRUE(list.asArray().empty());

    // "../Applications" resolves from Users to the root's Applications folder, on the same device.
    ASSERT_EQ(0, listFolder("/Users/apps", false, list));
    ASSERT_EQ(1u, list.asArray().size());
    // The entry's path keeps the requested link path, not the resolved target.
    EXPECT_EQ("/Users/apps/Tool.app", list[0]["path"].asString());
}

} // namespace
