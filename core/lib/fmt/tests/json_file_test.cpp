/*
 * Tests that fmt::jsonDump swaps in the whole serialized document, leaves nothing else in the
 * folder and keeps the replaced file's owner. It also checks that a failed dump throws
 * std::system_error and leaves the target as it was, and that fmt::jsonLoad reports a missing file
 * as ex::NotFound naming its path. A parse error must not surface as ex::Exception.
 */
#include "core/lib/exception/exception.h"
#include "core/lib/fmt/fmt.h"
#include "core/lib/fmt/json_file.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

using vanenvk::Path;
namespace fmt = vanenvk::fmt;
namespace ex = vanenvk::exception;

namespace {

// Counts a folder's entries other than "." and ".."; a folder that cannot be opened counts as 0.
size_t entryCount(const std::string &folder) {
    size_t count = 0;
    DIR *dir = ::opendir(folder.c_str());
    while (const dirent *entry = dir ? ::readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        count += name != "." && name != "..";
    }
    if (dir) {
        ::closedir(dir);
    }
    return count;
}

} // namespace

TEST(JsonFile, DumpReplacesTheFileWholeAndLoadReadsItBack) {
    vanetest::TempDir dir;
    const Path path = Path::createPath(dir.file("settings.json"));
    // The old content is far longer than the new document, so a dump that wrote in place without
    // truncating would leave bytes behind and fail the whole-file comparison.
    ASSERT_TRUE(vanetest::writeFile(path.str(), std::string(5000, ' ') + "{\"old\":true}"));

    Json::Value doc(Json::objectValue);
    doc["name"] = "n\xC3\xA9";
    doc["list"].append(1);
    fmt::jsonDump(path, doc);

    EXPECT_EQ(vanetest::readFile(path.str()), fmt::to_string(doc));
    EXPECT_EQ(fmt::jsonLoad(path), doc);
    // Only settings.json may remain.
    EXPECT_EQ(entryCount(dir.path()), 1u); // no temporary file left beside it

    // A new file works as well.
    const Path fresh = Path::createPath(dir.file("fresh.json"));
    fmt::jsonDump(fresh, Json::Value(7));
    EXPECT_EQ(fmt::jsonLoad(fresh), Json::Value(7));
}

TEST(JsonFile, DumpKeepsOwnerOfTheReplacedFile) {
    // Giving a file to another user takes root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file another owner";
    }
    vanetest::TempDir dir;
    const Path path = Path::createPath(dir.file("owned.json"));
    ASSERT_TRUE(vanetest::writeFile(path.str(), "{}"));
    // With ids the process does not own, matching them afterwards shows the dump carried the owner
    // over.
    ASSERT_EQ(::chown(path.c_str(), 4321, 8765), 0);
    fmt::jsonDump(path, Json::Value("x"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
}

TEST(JsonFile, FailedDumpLeavesTargetAndNoTemporary) {
    vanetest::TempDir dir;
    // A folder cannot be replaced by a file: the final rename fails.
    const Path folder = Path::createPath(dir.file("folder"));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(vanetest::writeFile(dir.file("folder/inside"), "keep"));
    EXPECT_THROW(fmt::jsonDump(folder, Json::Value(1)), std::system_error);
    EXPECT_EQ(vanetest::readFile(dir.file("folder/inside")), "keep");
    // Only the untouched folder remains.
    EXPECT_EQ(entryCount(dir.path()), 1u);

    // The parent folder does not exist, so the file cannot be created.
    EXPECT_THROW(fmt::jsonDump(Path::createPath(dir.file("missing/x.json")), Json::Value(1)),
                 std::system_error);
}

TEST(JsonFile, LoadErrors) {
    vanetest::TempDir dir;
    const std::string missing = dir.file("missing.json");
    try {
        fmt::jsonLoad(Path::createPath(missing));
        ADD_FAILURE() << "loading a missing file succeeded";
    } catch (const ex::NotFound &e) {
        EXPECT_NE(std::string(e.what()).find("json load failed [" + missing + "]"),
                  std::string::npos)
            << e.what();
    }

    // Not JSON: JsonCpp's own error, even when an earlier call left errno set.
    ASSERT_TRUE(vanetest::writeFile(dir.file("bad.json"), "{not json"));
    // With a stale errno, a loader that reported errno would throw a system error instead of the
    // parser's own.
    errno = EACCES;
    try {
        fmt::jsonLoad(Path::createPath(dir.file("bad.json")));
        ADD_FAILURE() << "loading bad JSON succeeded";
    } catch (const ex::Exception &e) {
        ADD_FAILURE() << "parse error reported as a system error: " << e.what();
    } catch (const std::exception &) {
    }
}
