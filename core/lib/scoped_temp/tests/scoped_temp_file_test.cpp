/*
 * Exercises ScopedTempFile in temporary folders: how the template is chosen, how an overlong name
 * is shortened, that a refused name leaves no file, how rename, preserve and getFile hand over the
 * file or its descriptor, and that utf8truncate never splits a character. Most tests use an inner
 * scope and check the folder after it, since the destructor removes an owned file.
 */
#include "core/lib/scoped_temp/scoped_temp_file.h"
#include "core/lib/scoped_temp/utf8_truncate.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using vanenvk::Path;
using vanenvk::ScopedTempFile;

namespace {

bool exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// Only std::system_error becomes its code; 0 means nothing was thrown, and other exceptions escape
// to the test.
int errorCodeOf(const std::function<void()> &fn) {
    try {
        fn();
    } catch (const std::system_error &e) {
        return e.code().value();
    }
    return 0;
}

} // namespace

TEST(ScopedTempFile, DefaultNameUnderTheRootsTmp) {
    vanetest::TempDir root;
    ASSERT_EQ(::mkdir(root.file("tmp").c_str(), 0700), 0);
    // The test expects the default template under this root's tmp folder while the variable is
    // set.
    vanetest::ScopedEnv env("HALCYRA_ROOT", root.path());
    std::string created;
    {
        ScopedTempFile temp("", true);
        created = temp.getPath().str();
        EXPECT_EQ(temp.getFileDescripter(), -1);
        const std::string prefix = root.path() + "/tmp/scoped_temp_file.";
        ASSERT_EQ(created.size(), prefix.size() + 6);
        EXPECT_EQ(created.compare(0, prefix.size(), prefix), 0) << created;
        EXPECT_TRUE(exists(created));
    }
    EXPECT_FALSE(exists(created));
}

TEST(ScopedTempFile, TemplateRules) {
    vanetest::TempDir dir;
    {
        ScopedTempFile explicitTemplate(dir.file("given.XXXXXX"), false);
        const std::string name = explicitTemplate.getPath().str();
        // A caller's template keeps its length; only its placeholders are filled.
        EXPECT_EQ(name.size(), dir.file("given.XXXXXX").size());
        EXPECT_EQ(name.find("XXXXXX"), std::string::npos) << name;
        EXPECT_GE(explicitTemplate.getFileDescripter(), 0);

        // Beside the target, normalized.
        ScopedTempFile beside(dir.path() + "//./x.json", false);
        const std::string besideName = beside.getPath().str();
        EXPECT_EQ(besideName.size(), dir.file("x.json").size() + 6);
        EXPECT_EQ(besideName.compare(0, dir.file("x.json").size(), dir.file("x.json")), 0);
        EXPECT_EQ(entries(dir.path()).size(), 2u);
    }
    EXPECT_TRUE(entries(dir.path()).empty());

    // A missing folder is not a length problem, so no retry happens and ENOENT comes through.
    EXPECT_EQ(errorCodeOf([&] { ScopedTempFile(dir.file("no/such/x"), true); }), ENOENT);
}

TEST(ScopedTempFile, OverlongNameIsCutAtACharacterBoundary) {
    vanetest::TempDir dir;
    std::string longName = "a";
    for (int i = 0; i < 200; ++i) {
        longName += "\xC3\xA9"; // é
    }
    {
        ScopedTempFile temp(dir.file(longName), true);
        const std::string name = temp.getPath().basename().str();
        EXPECT_EQ(name.size(), 249u + 6u);
        // "a" plus 124 whole characters fit into 249 bytes.
        EXPECT_EQ(name.substr(0, 249), longName.substr(0, 249));
        EXPECT_TRUE(exists(temp.getPath().str()));
    }
    EXPECT_TRUE(entries(dir.path()).empty());

    // Neither a caller's own template nor a path ending in "/" is shortened, so both report
    // ENAMETOOLONG.
    EXPECT_EQ(errorCodeOf([&] { ScopedTempFile(dir.file(longName + "XXXXXX"), true); }),
              ENAMETOOLONG);
    EXPECT_EQ(errorCodeOf([&] { ScopedTempFile(dir.file(longName) + "/", true); }), ENAMETOOLONG);
}

TEST(ScopedTempFile, NameWithParentStepLeavesNothingBehind) {
    vanetest::TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    // mkostemp succeeds because "sub" exists; normalize then refuses the "..", and only "sub"
    // remaining shows the new file was removed.
    EXPECT_THROW(ScopedTempFile(dir.file("sub/../x"), true), std::invalid_argument);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sub"});
}

TEST(ScopedTempFile, RenameAndPreserveReleaseTheFile) {
    vanetest::TempDir dir;
    const std::string target = dir.file("target");
    {
        ScopedTempFile temp(dir.file("t"), false);
        ASSERT_EQ(::write(temp.getFileDescripter(), "data", 4), 4);
        temp.rename(Path::createPath(target));
        EXPECT_TRUE(temp.getPath().empty());
        EXPECT_EQ(temp.getFileDescripter(), -1);
        try {
            // After rename the object holds no path, so a second rename or preserve fails in
            // checkOwned.
            temp.rename(Path::createPath(target));
            ADD_FAILURE() << "second rename succeeded";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "path is empty");
        }
        EXPECT_THROW(temp.preserve(), std::invalid_argument);
    }
    EXPECT_EQ(vanetest::readFile(target), "data");

    std::string kept;
    {
        ScopedTempFile temp(dir.file("k"), false);
        const std::string original = temp.getPath().str();
        kept = temp.preserve().str();
        EXPECT_EQ(kept, original);
        EXPECT_EQ(temp.getFileDescripter(), -1);
    }
    EXPECT_TRUE(exists(kept));

    // A failed rename changes nothing: the file is still owned and removed at the end.
    std::string owned;
    {
        ScopedTempFile temp(dir.file("f"), true);
        owned = temp.getPath().str();
        // The rename fails before release, so the object keeps its path and the destructor still
        // removes the file.
        EXPECT_EQ(errorCodeOf([&] { temp.rename(Path::createPath(dir.file("no/such/place"))); }),
                  ENOENT);
        EXPECT_EQ(temp.getPath().str(), owned);
    }
    EXPECT_FALSE(exists(owned));
}

TEST(ScopedTempFile, GetFileTakesOverTheDescriptor) {
    vanetest::TempDir dir;
    {
        ScopedTempFile closed(dir.file("c"), true);
        try {
            closed.getFile();
            ADD_FAILURE() << "getFile without a descriptor succeeded";
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), "fd not opended");
        }
    }
    ScopedTempFile temp(dir.file("s"), false);
    const int fd = temp.getFileDescripter();
    {
        // The stream takes the descriptor: the object shows -1, and closing the stream shuts the
        // descriptor, which fcntl then reports invalid.
        ScopedTempFile::FileHandle file = temp.getFile();
        EXPECT_EQ(temp.getFileDescripter(), -1);
        std::fputs("streamed", file.get());
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed with the stream
    EXPECT_EQ(vanetest::readFile(temp.getPath().str()), "streamed");
    // close has nothing left to close; unlink still removes the file because path and checksum are
    // intact.
    temp.close();
    temp.unlink();
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(Utf8Truncate, NeverSplitsACharacter) {
    struct Case {
        std::string text;
        size_t max;
        std::string result;
    };
    // A four-byte sequence limited to 3 and input made only of continuation bytes both walk back
    // to 0 and give empty.
    const Case cases[] = {
        {"abc", 3, "abc"},
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a\xC3\xA9", 2, "a"},
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x", 3, ""},
        {"\x80\x80\x80\x80", 2, ""},
        {"abc", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vanenvk::detail::utf8truncate(c.text, c.max), c.result) << c.text << " " << c.max;
    }
}
