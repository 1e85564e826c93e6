/*
 * Table-driven tests pin down how Path treats text: what normalize() keeps, rewrites or refuses,
 * how paths are taken apart, what the inspecting queries report, and how join, append and concat
 * combine two paths. Most cases build paths with createPath, which keeps the text as written, so
 * they show each method's behaviour on raw input. The last two tests run the file-system calls in
 * a temporary folder and check the exception class and errno of each failure.
 */
#include "core/lib/exception/exception.h"
#include "core/lib/path/path.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

using vanenvk::Path;
namespace ex = vanenvk::exception;

namespace {

// Builds without normalizing, so text such as "c:/" or "a//b" reaches the method under test
// unchanged.
Path p(const std::string &text) {
    return Path::createPath(text);
}

std::vector<std::string> texts(const std::vector<Path> &paths) {
    std::vector<std::string> result;
    for (const Path &path : paths) {
        result.push_back(path.str());
    }
    return result;
}

} // namespace

TEST(Path, NormalForms) {
    struct Case {
        const char *input;
        const char *normal;
    };
    // "." survives only when nothing else is left, so "./" and "./." end as "."; only a letter
    // before ":" is upper-cased, so "1:/x" stays; a backslash is no separator, so "C:\\x" stays
    // whole; "..." and "..b" pass because only a component that is exactly ".." is refused.
    const Case cases[] = {
        {"", ""},
        {".", "."},
        {"/", "/"},
        {"//a//b/", "/a/b"},
        {"a/./b/.", "a/b"},
        {"./a", "a"},
        {"./", "."},
        {"./.", "."},
        {"/./", "/"},
        {"/.", "/"},
        {"c:", "C:"},
        {"C:\\x", "C:\\x"},
        {"c:/dir/", "C:/dir"},
        {"c:/", "C:"},
        {"...", "..."},
        {".a", ".a"},
        {"a/..b/c", "a/..b/c"},
        {"///", "/"},
        {"1:/x", "1:/x"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Path::normalize(c.input).str(), c.normal) << '"' << c.input << '"';
    }
    // Every placement of a ".." component raises the same std::invalid_argument message.
    for (const char *bad : {"a/../b", "..", "a/..", "/..", "../a", "./.."}) {
        try {
            Path::normalize(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "do not allow \"..\" in path") << bad;
        }
    }
}

TEST(Path, TakingApart) {
    struct Case {
        const char *path;
        const char *dirname;
        const char *basename;
    };
    // Empty text and "." both give "." for either part; the roots "/" and "C:" are their own
    // dirname and basename.
    const Case cases[] = {
        {"", ".", "."},     {".", ".", "."},     {"/", "/", "/"},
        {"C:", "C:", "C:"}, {"C:/x", "C:", "x"}, {"a", ".", "a"},
        {"/a", "/", "a"},   {"a/b", "a", "b"},   {"/a/b", "/a", "b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(p(c.path).dirname().str(), c.dirname) << c.path;
        EXPECT_EQ(p(c.path).basename().str(), c.basename) << c.path;
    }

    using Pieces = std::vector<std::string>;
    EXPECT_EQ(texts(p("").split()), Pieces{});
    EXPECT_EQ(texts(p("/").split()), Pieces{"/"});
    EXPECT_EQ(texts(p("/a/b").split()), (Pieces{"/", "a", "b"}));
    // split skips repeated slashes but a trailing slash yields an empty last piece, and a leading
    // "/" comes back as a piece of its own.
    EXPECT_EQ(texts(p("a//b").split()), (Pieces{"a", "b"}));
    EXPECT_EQ(texts(p("a/").split()), (Pieces{"a", ""}));
}

TEST(Path, RelativeBelowBase) {
    struct Case {
        const char *path, *base, *relative;
    };
    // Comparison is by component: "/ab" is not below "/a". A path equal to its base, an empty
    // base, or a relative path under "/" all give empty. The path side is normalized first, so
    // "/a/./b" under "/a" gives "b".
    const Case cases[] = {
        {"/a/b/c", "/a", "b/c"},    {"/a", "/a", ""}, {"/ab", "/a", ""},
        {"/a/b//c/", "/", "a/b/c"}, {"/a/b", "", ""}, {"a/b", "/", ""},
        {"/a/./b", "/a", "b"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Path::relative(p(c.path), p(c.base)).str(), c.relative)
            << c.path << " " << c.base;
    }
}

TEST(Path, Inspecting) {
    struct Case {
        const char *path;
        bool absolute, root;
        const char *drive;
    };
    // "c:/" is absolute but not a root because it is tested unnormalized, and the drive letter
    // comes back in the case it was written. "C:x" has no separator after the colon and is neither
    // absolute nor on a drive.
    const Case cases[] = {
        {"", false, false, ""},  {"/", true, true, ""},     {"/a", true, false, ""},
        {"C:", true, true, "C"}, {"c:/", true, false, "c"}, {"C:\\x", true, false, "C"},
        {"C", false, false, ""}, {"C:x", false, false, ""}, {"a/b", false, false, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(p(c.path).isAbsPath(), c.absolute) << c.path;
        EXPECT_EQ(p(c.path).isRoot(), c.root) << c.path;
        EXPECT_EQ(p(c.path).getDriveName(), c.drive) << c.path;
    }

    struct ExtCase {
        const char *path, *extension, *without;
    };
    // The extension runs from the last "." of the whole text, across separators: "a.b/c" gives
    // ".b/c" and removeExtension then leaves "a".
    const ExtCase extensions[] = {
        {"a/b.tar.gz", ".gz", "a/b.tar"},
        {"a.b/c", ".b/c", "a"},
        {".profile", ".profile", ""},
        {"noext", "", "noext"},
    };
    for (const ExtCase &c : extensions) {
        EXPECT_EQ(p(c.path).extension(), c.extension) << c.path;
        EXPECT_EQ(p(c.path).removeExtension().str(), c.without) << c.path;
    }

    EXPECT_EQ(p("C:/a/b").win_str(), "C:\\a\\b");
    // "@eaDir" must be a whole component bounded by "/", "\\" or an end of the text; as part of a
    // longer component it does not count.
    for (const char *inside : {"x/@eaDir", "@eaDir/y", "@eaDir", "a\\@eaDir\\b", "a/@eaDir\\b"}) {
        EXPECT_TRUE(p(inside).isInVaneEaDir()) << inside;
    }
    for (const char *outside : {"x/a@eaDir", "x/@eaDirs", "", "eaDir", "x/@eaDi/@eaDirx"}) {
        EXPECT_FALSE(p(outside).isInVaneEaDir()) << outside;
    }
}

TEST(Path, JoinAndAppend) {
    struct Case {
        const char *base, *other, *result;
    };
    // join drops the leading "/" of the added path ("/x" + "/a" gives "/x/a"), adds a separator
    // after a drive, and lets a "." on either side vanish.
    const Case joins[] = {
        {"", "a", "a"},   {"a", "", "a"},       {"a", ".", "a"},       {".", "b", "b"},
        {"/", "a", "/a"}, {"C:", "a", "C:/a"},  {"a/b", "c", "a/b/c"}, {"/x", "/a", "/x/a"},
        {".", "/a", "a"}, {"C:", "/a", "C:/a"},
    };
    for (const Case &c : joins) {
        EXPECT_EQ(p(c.base).join(p(c.other)).str(), c.result) << c.base << " + " << c.other;
    }
    // The string form normalizes the added part first.
    EXPECT_EQ(p("/x").join(std::string("./a//b/")).str(), "/x/a/b");
    EXPECT_THROW(p("/x").join(std::string("a/../b")), std::invalid_argument);

    // append uses the added text's own leading "/" as the separator, so a relative part is glued
    // on directly ("/x" + "b" gives "/xb"), while "C:" or "." as base still give "C:/a" and "a".
    const Case appends[] = {
        {"", "/a", "/a"},     {"/x", "", "/x"},         {"C:", "/", "C:"},  {"C:", ".", "C:"},
        {"C:", "/a", "C:/a"}, {"C:", "a", "C:/a"},      {".", "/a", "a"},   {".", "/", "."},
        {".", "a", "a"},      {"/x", "/a/b", "/x/a/b"}, {"/x", "b", "/xb"}, {"/", "/a", "/a"},
    };
    for (const Case &c : appends) {
        EXPECT_EQ(p(c.base).append(p(c.other)).str(), c.result) << c.base << " + " << c.other;
    }
    EXPECT_THROW(p("/x").append(p("/a/../b")), std::invalid_argument);
    try {
        p("/x").append(p("D:/a"));
        ADD_FAILURE() << "a drive was appended";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "append a drive path");
    }
    EXPECT_EQ(p("/x").concat(p("//y")).concat(std::string(".z")).str(), "/x//y.z");
}

TEST(Path, FileSystemOperationsThrowErrnoClasses) {
    vanetest::TempDir dir;
    ASSERT_TRUE(vanetest::writeFile(dir.file("file"), "x"));

    EXPECT_TRUE(p(dir.file("file")).exists());
    EXPECT_TRUE(p(dir.file("./file/")).exists());
    EXPECT_FALSE(p(dir.file("missing")).exists());
    // Only a missing entry reads as false; ENOTDIR from a path through a regular file throws the
    // generic Exception class.
    try {
        p(dir.file("file/below")).exists();
        ADD_FAILURE() << "a path under a file must not read as missing";
    } catch (const ex::Exception &e) {
        EXPECT_EQ(e.getExceptionName(), "vanenvk::exception::Exception");
        EXPECT_EQ(e.getErrorCode(), ENOTDIR);
    }
    EXPECT_THROW(p(dir.file("a/../file")).exists(), std::invalid_argument);

    // The message carries the path as given, doubled slash included, along with errno 2, which is
    // ENOENT.
    const std::string stored = dir.file("missing//");
    try {
        p(stored).unlink();
        ADD_FAILURE() << "unlink of a missing file succeeded";
    } catch (const ex::NotFound &e) {
        EXPECT_EQ(e.getErrorCode(), ENOENT);
        EXPECT_NE(std::string(e.what()).find("unlink failed. path=[" + stored + "], errno=[2/"),
                  std::string::npos)
            << e.what();
    }
    struct stat info {};
    EXPECT_THROW(p(dir.file("missing")).stat(&info), ex::NotFound);
    EXPECT_THROW(p(dir.file("missing")).lstat(&info), ex::NotFound);
    EXPECT_THROW(p(dir.file("missing")).chown(0, 0), ex::NotFound);

    ASSERT_EQ(::symlink("nowhere", dir.file("link").c_str()), 0);
    p(dir.file("link")).lstat(&info);
    EXPECT_TRUE(S_ISLNK(info.st_mode));

    p(dir.file("file")).unlink();
    EXPECT_FALSE(p(dir.file("file")).exists());
}

TEST(Path, TouchCreatesOrRefreshes) {
    vanetest::TempDir dir;
    const std::string file = dir.file("new");
    p(file).touch(0640, false);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    try {
        p(file).touch(0600, false);
        ADD_FAILURE() << "touch of an existing file without allowExisting succeeded";
    } catch (const ex::InvalidArgument &e) {
        EXPECT_NE(std::string(e.what()).find("touch file is existed."), std::string::npos);
    }

    // An existing folder gets its mode and times, though it cannot be opened for writing.
    const std::string folder = dir.file("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The folder's times are set back to 1000 first, so the later st_mtime check proves touch
    // moved them.
    const struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
    p(folder).touch(0750, true);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_GT(info.st_mtime, 1000);

    // A missing parent folder gives NotFound even with allowExisting set.
    EXPECT_THROW(p(dir.file("no/such/file")).touch(0600, true), ex::NotFound);
}
