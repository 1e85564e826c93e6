#include "lib/file-op/file_op.h"
#include "testing/support/child_process.h"
#include "testing/support/owned_tree.h"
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

// A removal made for a user removes what that user's own removal could and
// leaves the rest, as the kernel decides it for the user: whatever the owner
// of an entry, it goes when the user may write and search its folder (and,
// in a sticky folder, owns it or the folder); a folder goes once emptied.
// Every case works in a fresh folder that is sticky and open to all, as the
// Mac's "/tmp" is; "tree" is removed from the folder's descriptor.
TEST(FSRemoveTreeAt, AsAUserRemovesOnlyWhatThatUserCould) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to act for other users";
    }
    using E = vanetest::OwnedEntry;
    constexpr uid_t kNobody = 65534; // in the user database, group 65534
    constexpr uid_t kUnknown = 501;  // not in it on a Linux host
    constexpr uid_t kOther = 502;
    struct Case {
        const char *what;
        uid_t user;
        std::vector<E> tree;
        int result;
        std::vector<std::string> gone;
        std::vector<std::string> kept;
    };
    const std::vector<E> outside = {{E::Folder, "outside"}, {E::File, "outside/file", 0, 0, 0644}};
    const auto with = [&](std::vector<E> entries) {
        entries.insert(entries.begin(), outside.begin(), outside.end());
        return entries;
    };
    const Case cases[] = {
        {"the user's own tree goes whole, its links not followed",
         kNobody,
         with({{E::Folder, "tree", kNobody, kNobody},
               {E::File, "tree/file", kNobody, kNobody},
               {E::Folder, "tree/sub", kNobody, kNobody, 0700},
               {E::Link, "tree/sub/to-outside", kNobody, kNobody, 0, "../../outside"},
               {E::Link, "tree/to-file", kNobody, kNobody, 0, "../outside/file"}}),
         0,
         {"tree"},
         {"outside/file"}},
        {"root's folder in it stays with its file; the user's entries around it go",
         kNobody,
         {{E::Folder, "tree", kNobody, kNobody},
          {E::File, "tree/file", kNobody, kNobody},
          {E::Folder, "tree/roots"},
          {E::File, "tree/roots/file"},
          {E::Folder, "tree/sub", kNobody, kNobody},
          {E::File, "tree/sub/file", kNobody, kNobody}},
         -1,
         {"tree/file", "tree/sub"},
         {"tree/roots/file"}},
        {"in a sticky folder of root's only the user's own entries go",
         kNobody,
         {{E::Folder, "tree", kNobody, kNobody},
          {E::Folder, "tree/shared", 0, 0, 01777},
          {E::File, "tree/shared/mine", kNobody, kNobody},
          {E::Folder, "tree/shared/my-folder", kNobody, kNobody},
          {E::File, "tree/shared/my-folder/roots", 0, 0, 0644},
          {E::File, "tree/shared/roots", 0, 0, 0666},
          {E::File, "tree/shared/others", kOther, kOther, 0666}},
         -1,
         {"tree/shared/mine", "tree/shared/my-folder"},
         {"tree/shared/roots", "tree/shared/others"}},
        {"root's folders open to the user's group or to all are emptied, others not",
         kNobody,
         {{E::Folder, "tree", kNobody, kNobody},
          {E::Folder, "tree/for-group", 0, kNobody, 0770},
          {E::File, "tree/for-group/file"},
          {E::Folder, "tree/for-all", 0, 0, 0777},
          {E::File, "tree/for-all/file"},
          {E::Folder, "tree/other-group", 0, 0, 0775},
          {E::File, "tree/other-group/file"}},
         -1,
         {"tree/for-group", "tree/for-all"},
         {"tree/other-group/file"}},
        // The walk cannot leave a folder it may not search: it must not enter
        // one and miss the folders after it.
        {"a folder the user may list but not search stays, the rest goes",
         kNobody,
         {{E::Folder, "tree", kNobody, kNobody},
          {E::Folder, "tree/a", kNobody, kNobody},
          {E::File, "tree/a/file", kNobody, kNobody},
          {E::Folder, "tree/listed", 0, 0, 0744},
          {E::File, "tree/listed/file"},
          {E::Folder, "tree/m", kNobody, kNobody},
          {E::File, "tree/m/file", kNobody, kNobody},
          {E::Folder, "tree/z", kNobody, kNobody},
          {E::File, "tree/z/file", kNobody, kNobody}},
         -1,
         {"tree/a", "tree/m", "tree/z"},
         {"tree/listed/file"}},
        {"another user's tree stays whole",
         kNobody,
         {{E::Folder, "tree", kOther, kOther}, {E::File, "tree/file", kOther, kOther, 0666}},
         -1,
         {},
         {"tree/file"}},
        {"a user the user database does not know removes its own tree",
         kUnknown,
         {{E::Folder, "tree", kUnknown, kUnknown},
          {E::Folder, "tree/sub", kUnknown, kUnknown},
          {E::File, "tree/sub/file", kUnknown, kUnknown}},
         0,
         {"tree"},
         {}},
        // Last: nothing of the users' identities stayed with this thread.
        {"the process's own user removes everything",
         0,
         {{E::Folder, "tree", kNobody, kNobody},
          {E::Folder, "tree/roots", 0, 0, 0700},
          {E::File, "tree/roots/file", 0, 0, 0600},
          {E::Folder, "tree/others", kOther, kOther, 0700},
          {E::File, "tree/others/file", kOther, kOther}},
         0,
         {"tree"},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vanetest::TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
        ASSERT_EQ(vanetest::plantOwnedTree(dir.path(), c.tree), "");
        const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        EXPECT_EQ(FSRemoveTreeAtAsUser(folder, "tree", FS_ANY_DEPTH, c.user), c.result);
        ::close(folder);
        for (const std::string &path : c.gone) {
            EXPECT_FALSE(removeTreeCaseExists(dir.file(path))) << path << " is left";
        }
        for (const std::string &path : c.kept) {
            EXPECT_TRUE(removeTreeCaseExists(dir.file(path))) << path << " was removed";
        }
    }
}

// A process that may not take another user's identity removes nothing for
// that user, not even what it could remove as itself.
TEST(FSRemoveTreeAt, AsAUserWhoseIdentityCannotBeTakenRemovesNothing) {
    vanetest::TempDir dir;
    const std::string work = dir.file("work");
    const int verdict = vanetest::runAsNobodyIn(dir.path(), work, [&] {
        const std::string tree = work + "/tree";
        if (::geteuid() == 0) {
            return int(vanetest::kChildSkip);
        }
        if (::mkdir(tree.c_str(), 0755) != 0 || !vanetest::writeFile(tree + "/file", "x")) {
            return 11;
        }
        const int folder = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        errno = 0;
        const int result = FSRemoveTreeAtAsUser(folder, "tree", FS_ANY_DEPTH, ::geteuid() + 1);
        if (result != -1 || errno != EPERM) {
            return 12;
        }
        return removeTreeCaseExists(tree + "/file") ? 0 : 13;
    });
    if (verdict == vanetest::kChildSkip) {
        GTEST_SKIP() << "runs as a user who may take no other's identity";
    }
    // 10 no user to run as, 11 no tree, 12 not refused, 13 removed.
    EXPECT_EQ(verdict, 0);
}

} // namespace
