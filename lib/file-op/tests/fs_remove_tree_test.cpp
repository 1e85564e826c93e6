#include "lib/file-op/file_op.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

bool removeTreeCaseExists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void makeRemoveTreeFolder(const std::string &path) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void makeRemoveTreeFile(const std::string &path) {
    ASSERT_TRUE(vanetest::writeFile(path, "x")) << path;
}

void makeRemoveTreeLink(const std::string &target, const std::string &path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Few descriptors for the duration, so that a removal that holds one per
// level fails on a deep tree.
class ScopedRemoveTreeFileLimit {
public:
    explicit ScopedRemoveTreeFileLimit(rlim_t limit) {
        m_saved = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        rlimit lowered = m_old;
        lowered.rlim_cur = limit;
        m_saved = m_saved && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedRemoveTreeFileLimit() {
        if (m_saved)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    ScopedRemoveTreeFileLimit(const ScopedRemoveTreeFileLimit &) = delete;
    ScopedRemoveTreeFileLimit &operator=(const ScopedRemoveTreeFileLimit &) = delete;

private:
    rlimit m_old{};
    bool m_saved = false;
};

// "tree/d/d/.../d" with `levels` folders below "tree", each holding a file.
void makeRemoveTreeChain(const std::string &root, int levels) {
    // Level by level from the folder above, as the paths grow too long.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i <= levels; ++i) {
        const char *name = i == 0 ? "tree" : "d";
        const int made = ::mkdirat(fd, name, 0755);
        const int next = made == 0 ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        ASSERT_GE(next, 0) << "level " << i;
        fd = next;
        const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0) << "level " << i;
        ::close(file);
    }
    ::close(fd);
}

// Every case works in a fresh folder: "outside" holds what must survive,
// "tree" is removed from the folder's descriptor.
TEST(FSRemoveTreeAt, RemovesTreesWithoutFollowingLinksWithinTheDepth) {
    struct Case {
        const char *what;
        std::function<void(const std::string &root)> make;
        std::string name;
        unsigned maxDepth;
        int result;
        std::vector<std::string> gone; // relative to the folder
        std::vector<std::string> kept;
    };
    const auto outside = [](const std::string &root) {
        makeRemoveTreeFolder(root + "/outside");
        makeRemoveTreeFile(root + "/outside/file");
        makeRemoveTreeFolder(root + "/outside/sub");
        makeRemoveTreeFile(root + "/outside/sub/file");
    };
    const std::vector<std::string> outsideKept = {"outside/file", "outside/sub/file"};
    const Case cases[] = {
        {"nested folders and files",
         [](const std::string &root) {
             makeRemoveTreeFolder(root + "/tree");
             makeRemoveTreeFile(root + "/tree/file");
             makeRemoveTreeFolder(root + "/tree/empty");
             makeRemoveTreeFolder(root + "/tree/a");
             makeRemoveTreeFile(root + "/tree/a/file");
             makeRemoveTreeFolder(root + "/tree/a/b");
             makeRemoveTreeFolder(root + "/tree/a/b/c");
             makeRemoveTreeFile(root + "/tree/a/b/c/file");
             makeRemoveTreeFolder(root + "/tree/z");
             makeRemoveTreeFile(root + "/tree/z/file");
         },
         "tree",
         8,
         0,
         {"tree"},
         {}},
        {"links inside to a folder and a file outside go as links",
         [&](const std::string &root) {
             outside(root);
             makeRemoveTreeFolder(root + "/tree");
             makeRemoveTreeFolder(root + "/tree/a");
             makeRemoveTreeLink(root + "/outside", root + "/tree/a/to-folder");
             makeRemoveTreeLink(root + "/outside/file", root + "/tree/to-file");
             makeRemoveTreeLink("../outside", root + "/tree/relative");
         },
         "tree",
         FS_ANY_DEPTH,
         0,
         {"tree"},
         outsideKept},
        {"the entry itself a link to a folder is not followed",
         [&](const std::string &root) {
             outside(root);
             makeRemoveTreeLink(root + "/outside", root + "/tree");
         },
         "tree",
         FS_ANY_DEPTH,
         0,
         {"tree"},
         outsideKept},
        {"a plain file",
         [](const std::string &root) { makeRemoveTreeFile(root + "/tree"); },
         "tree",
         8,
         0,
         {"tree"},
         {}},
        {"a missing entry", [](const std::string &) {}, "tree", 8, 0, {"tree"}, {}},
        {"a name through a link is refused",
         [&](const std::string &root) {
             outside(root);
             makeRemoveTreeLink(root + "/outside", root + "/tree");
         },
         "tree/sub",
         FS_ANY_DEPTH,
         -1,
         {},
         {"tree", "outside/sub/file"}},
        {"within the limit to the last level",
         [](const std::string &root) { makeRemoveTreeChain(root, 3); },
         "tree",
         3,
         0,
         {"tree"},
         {}},
        // The levels within the limit lose their files; the folder beyond it
        // stays as it was, with the folders that hold it; a sibling goes.
        {"deeper than the limit",
         [](const std::string &root) {
             makeRemoveTreeChain(root, 5);
             makeRemoveTreeFolder(root + "/tree/sibling");
             makeRemoveTreeFile(root + "/tree/sibling/file");
         },
         "tree",
         3,
         -1,
         {"tree/file", "tree/d/d/d/file", "tree/sibling"},
         {"tree/d/d/d/d/file", "tree/d/d/d/d/d/file"}},
        {"a tree deeper than the descriptors allowed, with no limit",
         [](const std::string &root) { makeRemoveTreeChain(root, 200); },
         "tree",
         FS_ANY_DEPTH,
         0,
         {"tree"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vanetest::TempDir dir;
        c.make(dir.path());
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        int result = 0;
        {
            ScopedRemoveTreeFileLimit few(static_cast<rlim_t>(folder) + 16);
            result = FSRemoveTreeAt(folder, c.name, c.maxDepth);
        }
        ::close(folder);
        EXPECT_EQ(result, c.result);
        for (const std::string &path : c.gone) {
            EXPECT_FALSE(removeTreeCaseExists(dir.file(path))) << path << " is left";
        }
        for (const std::string &path : c.kept) {
            EXPECT_TRUE(removeTreeCaseExists(dir.file(path))) << path << " was removed";
        }
    }
}

// A folder the removal may not list stays with what is in it, the rest goes,
// and the removal ends at once instead of trying again and again.
TEST(FSRemoveTreeAt, AFolderThatCannotBeListedStaysAndTheRestGoes) {
    vanetest::TempDir dir;
    const std::string work = dir.file("work");
    const int verdict = vanetest::runAsNobodyIn(dir.path(), work, [&] {
        const std::string tree = work + "/tree";
        if (::mkdir(tree.c_str(), 0755) != 0 || ::mkdir((tree + "/a").c_str(), 0755) != 0 ||
            ::mkdir((tree + "/a/inner").c_str(), 0755) != 0 ||
            ::mkdir((tree + "/b").c_str(), 0755) != 0 ||
            !vanetest::writeFile(tree + "/b/file", "x") ||
            !vanetest::writeFile(tree + "/file", "x") ||
            ::chmod((tree + "/a").c_str(), 0300) != 0) {
            return 11;
        }
        const int folder = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int result = FSRemoveTreeAt(folder, "tree", FS_ANY_DEPTH);
        ::chmod((tree + "/a").c_str(), 0700);
        if (result != -1) {
            return 12;
        }
        if (!removeTreeCaseExists(tree + "/a/inner")) {
            return 13;
        }
        return removeTreeCaseExists(tree + "/b") || removeTreeCaseExists(tree + "/file") ? 14 : 0;
    });
    // 10 no user to run as, 11 no tree, 12 not refused, 13 the locked folder
    // emptied, 14 the rest left.
    EXPECT_EQ(verdict, 0);
}

} // namespace
