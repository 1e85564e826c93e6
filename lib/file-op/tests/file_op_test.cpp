/*
 * Exercises the file-operation library against real temporary folders. Each test builds files,
 * folders, links and pipes with plain system calls, runs one family of FS functions on them, and
 * mostly checks the result with lstat, stat, readlink or file reads instead of with the library
 * itself. The umask and the owner set by FSInitialize are process-wide, so they are changed only
 * through scoped helpers that restore them when they go out of scope. Tests that need root, a
 * second file system, /dev/full or user extended attributes skip themselves on machines that lack
 * them.
 */
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using vanetest::readFile;
using vanetest::TempDir;
using vanetest::writeFile;

namespace {

// lstat, so a link reports its own mode rather than its target's. The 07777 mask drops the
// file-type bits, so a folder's 040755 becomes 0755. A missing path gives 0.
mode_t modeOf(const std::string &path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

bool exists(const std::string &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The umask can only be read by setting it, so it is set to 0 and the old value put straight back,
// leaving it as it was.
mode_t currentUmask() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class ScopedUmask {
public:
    // umask returns the previous mask; it is kept here and restored by the destructor.
    explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// The owner is process-wide; every test leaves it as it found it.
class ScopedOwner {
public:
    ScopedOwner(unsigned uid, unsigned gid) { FSInitialize(uid, gid); }
    // -1 for both ids tells FSInitialize to leave owner and group alone, which is the state every
    // test expects to start from.
    ~ScopedOwner() { FSInitialize(static_cast<unsigned>(-1), static_cast<unsigned>(-1)); }
};

// A folder on another file system than the test's temporary folder, for
// moves across volumes; empty when the machine has none.
std::string otherVolumeFolder(const std::string &near) {
    // Equal st_dev values mean /dev/shm is on the same file system as the temporary folder, so it
    // is no use for a move across volumes.
    struct stat here {};
    struct stat there {};
    if (::stat(near.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev)
        return "";
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/dev/shm/vanetest.XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return "";
    return pattern;
}

} // namespace

// Mode 0xFFFF takes 0777 less the umask, so umask 027 gives 0777 & ~027 = 0750. Any other mode is
// applied exactly, so 0755 under umask 077 still gives 0755.
TEST(FSMKDirP, ExactModeWhateverTheUmaskAndUmaskUntouched) {
    struct Case {
        mode_t umask;
        unsigned short mode;
        mode_t expected;
    };
    const Case cases[] = {
        {077, 0755, 0755},   {000, 0755, 0755},   {022, 0700, 0700},
        {027, 0xFFFF, 0750}, {000, 0xFFFF, 0777},
    };
    // A fresh folder for each case, so all three levels are created anew under that case's umask.
    for (const Case &c : cases) {
        TempDir dir;
        ScopedUmask mask(c.umask);
        const std::string path = dir.file("a/b/c");
        EXPECT_EQ(FSMKDirP(path, nullptr, false, c.mode), 0);
        // The call must leave the process umask exactly as the case set it.
        EXPECT_EQ(currentUmask(), c.umask);
        for (const char *level : {"a", "a/b", "a/b/c"}) {
            EXPECT_EQ(modeOf(dir.file(level)), c.expected)
                << level << " umask " << std::oct << c.umask << " mode " << c.mode;
        }
    }
}

TEST(FSMKDirP, ShortFormIs0755AndExistingFoldersAreKept) {
    TempDir dir;
    ScopedUmask mask(077);
    ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0700), 0);
    // The trailing slash is accepted. The existing "a" keeps its 0700, and only the new "b" gets
    // the short form's 0755 despite umask 077.
    EXPECT_EQ(FSMKDirP(dir.file("a/b/")), 0);
    EXPECT_EQ(modeOf(dir.file("a")), 0700u);
    EXPECT_EQ(modeOf(dir.file("a/b")), 0755u);
    // All levels already exist; a doubled slash still counts as success.
    EXPECT_EQ(FSMKDirP(dir.file("a//b")), 0);
    EXPECT_EQ(FSMKDirP(""), -1);
}

TEST(FSMKDirP, NonFolderInTheWay) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(dir.file("a/b"), "x"));

    const std::string through = dir.file("a/b/c");
    char *stop = nullptr;
    errno = 0;
    // The walk fails on the file "a/b"; stop must point just past that component, so the text
    // before it reads ".../a/b".
    EXPECT_EQ(FSMKDirP(through, &stop, false, 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(std::string(through.c_str(), static_cast<const char *>(stop)), dir.file("a/b"));

    const std::string atEnd = dir.file("a/b");
    errno = 0;
    // When the last component is a file, errno is EEXIST and stop sits at the end of the string.
    EXPECT_EQ(FSMKDirP(atEnd, &stop, false, 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(stop, atEnd.c_str() + atEnd.size());

    // With the replace flag the file gives way to the folder.
    EXPECT_EQ(FSMKDirP(through, &stop, true, 0755), 0);
    // After replacing the file, the walk reaches the end of the path.
    EXPECT_EQ(stop, through.c_str() + through.size());
    struct stat info {};
    ASSERT_EQ(::stat(through.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST(FSMKDirP, GivesCreatedFoldersTheProcessOwner) {
    // Only root can give a folder to another uid.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("kept").c_str(), 0755), 0);
    // Gid -1 leaves the group alone, so new folders keep the effective gid checked below.
    ScopedOwner owner(4321, static_cast<unsigned>(-1));
    EXPECT_EQ(FSMKDirP(dir.file("kept/new/deeper")), 0);
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("kept").c_str(), &info), 0);
    // The test runs as root, so the folder it made beforehand belongs to uid 0 and must not be
    // handed over.
    EXPECT_EQ(info.st_uid, 0u) << "an existing folder keeps its owner";
    for (const char *level : {"kept/new", "kept/new/deeper"}) {
        ASSERT_EQ(::stat(dir.file(level).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 4321u) << level;
        EXPECT_EQ(info.st_gid, ::getegid()) << level;
    }
}

TEST(FSMKDir, Cases) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("file"), "x"));
    EXPECT_EQ(FSMKDir("", false), -1);
    EXPECT_EQ(FSMKDir(dir.path(), false), 0);
    EXPECT_EQ(FSMKDir(dir.file("file"), false), -1);
    // The parent is missing and parents is off, so creation fails with -2 rather than -1.
    EXPECT_EQ(FSMKDir(dir.file("missing/child"), false), -2);
    EXPECT_EQ(FSMKDir(dir.file("missing/child"), true), 0);
    EXPECT_TRUE(exists(dir.file("missing/child")));
    EXPECT_EQ(FSMKDir(dir.file("single"), false), 0);
    EXPECT_TRUE(exists(dir.file("single")));
}

TEST(FileInfo, TypesAndMissingFiles) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("file"), "12345"));
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("file", dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);

    struct Case {
        const char *name;
        int type;
    };
    // GetFileInfo uses lstat, so "link" reports type 3, not the type of the file it points to.
    for (const Case &c : {Case{"file", 1}, Case{"folder", 2}, Case{"link", 3}, Case{"pipe", 6}}) {
        FILE_INFO info;
        EXPECT_EQ(GetFileInfo(dir.file(c.name), info), 0) << c.name;
        EXPECT_TRUE(info.exists) << c.name;
        EXPECT_EQ(info.type, c.type) << c.name;
    }

    FILE_INFO file;
    ASSERT_EQ(FSStat(dir.file("file"), file), 0);
    EXPECT_EQ(file.size, 5u);
    EXPECT_EQ(file.mode & S_IFMT, static_cast<unsigned>(S_IFREG));

    // The path field is resolved; for a link that means its target.
    FILE_INFO link;
    ASSERT_EQ(GetFileInfo(dir.file("link"), link), 0);
    std::string resolved = dir.file("file");
    ASSERT_EQ(FSGetRealPath(resolved), 0);
    EXPECT_EQ(link.path, resolved);

    FILE_INFO missing;
    // Set to true in advance to prove the call clears it.
    missing.exists = true;
    EXPECT_EQ(GetFileInfo(dir.file("missing"), missing), 0);
    EXPECT_FALSE(missing.exists);
    // The result for a missing file still has type 1, and its path stays unresolved as given.
    EXPECT_EQ(missing.type, 1);
    EXPECT_EQ(missing.path, dir.file("missing"));
    // A path under a regular file fails with ENOTDIR, which is not treated as missing, so the call
    // returns -1.
    EXPECT_EQ(GetFileInfo(dir.file("file/under-a-file"), missing), -1);

    // FSStat follows the link: a dangling one is a missing file.
    FILE_INFO dangling;
    dangling.exists = true;
    // FSStat follows the link, so a dangling one reports a missing file rather than an error.
    EXPECT_EQ(FSStat(dir.file("dangling"), dangling), 0);
    EXPECT_FALSE(dangling.exists);
    EXPECT_EQ(FSStat("", dangling), -1);

    std::string unresolvable = dir.file("missing");
    // Resolving fails for a missing path, and the string must come back untouched.
    EXPECT_EQ(FSGetRealPath(unresolvable), -1);
    EXPECT_EQ(unresolvable, dir.file("missing"));
    EXPECT_FALSE(IsFileExist(""));
    EXPECT_TRUE(IsFileExist(dir.file("file")));
}

TEST(FileInfo, EqualityLooksAtTheIdentifyingFields) {
    FILE_INFO a;
    a.path = "/x";
    a.exists = true;
    a.size = 3;
    a.mtime = 7;
    a.type = 1;
    FILE_INFO b = a;
    // atime and mode differ but are not compared; the mtime change below is.
    b.atime = 99;
    b.mode = 0644;
    EXPECT_TRUE(a == b);
    b.mtime = 8;
    EXPECT_TRUE(a != b);
}

TEST(FSCopy, CopiesAndRemovesTheSourceOnlyAfterSuccess) {
    TempDir dir;
    std::string content(100000, '\0');
    // i*7 truncated to a char gives varied bytes, zeros included, so a copy that stopped at a NUL
    // or mixed up offsets would fail the comparison.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(writeFile(dir.file("from"), content));
    // The target starts three times longer than the source; equality afterwards proves it was
    // truncated and not just overwritten at the front.
    ASSERT_TRUE(writeFile(dir.file("to"), std::string(300000, 'z')));

    EXPECT_EQ(FSCopy(dir.file("from"), dir.file("to"), false), 0);
    EXPECT_EQ(readFile(dir.file("to")), content);
    EXPECT_TRUE(exists(dir.file("from")));

    EXPECT_EQ(FSCopy(dir.file("from"), dir.file("moved"), true), 0);
    EXPECT_EQ(readFile(dir.file("moved")), content);
    EXPECT_FALSE(exists(dir.file("from")));

    // The source is gone after the move, so the copy fails and creates no target.
    EXPECT_EQ(FSCopy(dir.file("from"), dir.file("again"), false), -1);
    EXPECT_FALSE(exists(dir.file("again")));
    // The target's folder is missing, so the copy fails and removeSource must leave the source in
    // place.
    EXPECT_EQ(FSCopy(dir.file("moved"), dir.file("no/such/folder"), true), -1);
    EXPECT_TRUE(exists(dir.file("moved")));
}

TEST(FSCopy, FullVolumeGivesMinusTwoAndKeepsTheSource) {
    if (!exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("from"), "some bytes"));
    // Every write to /dev/full fails with ENOSPC, which maps to -2; even with removeSource the
    // source stays.
    EXPECT_EQ(FSCopy(dir.file("from"), "/dev/full", true), -2);
    EXPECT_EQ(readFile(dir.file("from")), "some bytes");
}

TEST(FSRename, SameVolumeAndErrors) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("a"), "A"));
    ASSERT_TRUE(writeFile(dir.file("b"), "B"));
    // rename replaces the existing "b".
    EXPECT_EQ(FSRename(dir.file("a"), dir.file("b")), 0);
    EXPECT_EQ(readFile(dir.file("b")), "A");
    EXPECT_FALSE(exists(dir.file("a")));

    EXPECT_EQ(FSRename("", dir.file("b")), -1);
    EXPECT_EQ(FSRename(dir.file("b"), ""), -1);
    EXPECT_EQ(FSRename(dir.file("missing"), dir.file("c")), -2);
    EXPECT_EQ(FSRename(dir.file("b"), dir.file("no/such/folder")), -3);
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    // A dangling link is still moved; exists uses lstat, so it sees the link itself.
    EXPECT_EQ(FSRename(dir.file("dangling"), dir.file("moved-link")), 0);
    EXPECT_TRUE(exists(dir.file("moved-link")));
    // A 300-character name component is longer than Linux file systems allow, which gives -100.
    EXPECT_EQ(FSRename(dir.file("b"), dir.file(std::string(300, 'n'))), -100);
}

TEST(FSRename, AcrossVolumesMovesTreesAndLinks) {
    TempDir dir;
    const std::string other = otherVolumeFolder(dir.path());
    if (other.empty())
        GTEST_SKIP() << "no second file system";
    TempDir cleanup; // the far side is removed below
    ASSERT_EQ(FSMKDirP(dir.file("tree/sub")), 0);
    ASSERT_TRUE(writeFile(dir.file("tree/one"), "1"));
    ASSERT_TRUE(writeFile(dir.file("tree/sub/two"), "22"));
    ASSERT_EQ(::symlink("one", dir.file("tree/link").c_str()), 0);
    ASSERT_EQ(::symlink("../elsewhere", dir.file("solo-link").c_str()), 0);
    ASSERT_TRUE(writeFile(dir.file("elsewhere"), "e"));

    // Across volumes the whole tree is copied and the source removed: files, subfolders and links
    // alike.
    EXPECT_EQ(FSRename(dir.file("tree"), other + "/tree"), 0);
    EXPECT_FALSE(exists(dir.file("tree")));
    EXPECT_EQ(readFile(other + "/tree/one"), "1");
    EXPECT_EQ(readFile(other + "/tree/sub/two"), "22");
    // readlink does not add a terminating NUL; the zeroed buffer and size - 1 guarantee one.
    char target[64] = {};
    ASSERT_GT(::readlink((other + "/tree/link").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "one");

    // A lone link is made anew on the other side, replacing a file there.
    ASSERT_TRUE(writeFile(other + "/solo-link", "old"));
    // The lone link is recreated with the same target text and replaces the plain file already
    // there.
    EXPECT_EQ(FSRename(dir.file("solo-link"), other + "/solo-link"), 0);
    EXPECT_FALSE(exists(dir.file("solo-link")));
    // Clear the previous target text before the next read.
    std::memset(target, 0, sizeof(target));
    ASSERT_GT(::readlink((other + "/solo-link").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "../elsewhere");

    // A pipe cannot be carried over: an error, and the pipe stays.
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    // The pipe cannot be copied across, so the move fails with -3 and the source pipe remains.
    EXPECT_EQ(FSRename(dir.file("pipe"), other + "/pipe"), -3);
    EXPECT_TRUE(exists(dir.file("pipe")));

    // The far folder lies outside the temporary folder, so it is removed by hand.
    EXPECT_EQ(FSRemove(other), 0);
}

TEST(FSRemove, TreesLinksAndMissingPaths) {
    TempDir dir;
    ASSERT_EQ(FSMKDirP(dir.file("tree/a/b")), 0);
    ASSERT_TRUE(writeFile(dir.file("tree/a/b/f"), "f"));
    ASSERT_TRUE(writeFile(dir.file("tree/g"), "g"));
    ASSERT_EQ(FSMKDirP(dir.file("keep")), 0);
    ASSERT_TRUE(writeFile(dir.file("keep/k"), "k"));
    // An absolute link inside the tree points at a folder outside it.
    ASSERT_EQ(::symlink(dir.file("keep").c_str(), dir.file("tree/to-keep").c_str()), 0);

    EXPECT_EQ(FSRemove(dir.file("tree")), 0);
    EXPECT_FALSE(exists(dir.file("tree")));
    EXPECT_EQ(readFile(dir.file("keep/k")), "k") << "a link is removed, not followed";

    // Removing a path that is already gone still returns 0.
    EXPECT_EQ(FSRemove(dir.file("tree")), 0);
    EXPECT_EQ(FSRemove(""), -1);
    // A path under a regular file is an error, not a missing path.
    EXPECT_EQ(FSRemove(dir.file("keep/k/under-a-file")), -1);
}

// A folder whose entries cannot be listed cannot be removed, and saying so is
// the only honest answer. Root lists everything, so the check runs in a child
// that has given up root.
TEST(FSRemove, FolderThatCannotBeListedIsAnError) {
    TempDir dir;
    const std::string work = dir.file("work");
    // The lambda's return value is the verdict: 11 means setup failed, 12 means the wrong outcome,
    // 0 means a pass.
    const int verdict = vanetest::runAsNobodyIn(dir.path(), work, [&] {
        const std::string locked = work + "/locked";
        // Mode 0300 allows write and search but not read, so the folder's entries cannot be
        // listed.
        if (FSMKDirP(locked + "/inner") != 0 || ::chmod(locked.c_str(), 0300) != 0)
            return 11;
        int result = FSRemove(locked);
        ::chmod(locked.c_str(), 0700);
        bool innerKept = exists(locked + "/inner");
        // Passes only if removal reports -3 and the inner folder is still there.
        return result == -3 && innerKept ? 0 : 12;
    });
    EXPECT_EQ(verdict, 0);
}

TEST(FSUTime, SetsBothTimes) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    // Times are whole seconds, and GetFileInfo must read back exactly what was set.
    EXPECT_EQ(FSUTime(dir.file("f"), 1000000, 2000000), 0);
    FILE_INFO info;
    ASSERT_EQ(GetFileInfo(dir.file("f"), info), 0);
    EXPECT_EQ(info.atime, 1000000);
    EXPECT_EQ(info.mtime, 2000000);
    EXPECT_EQ(FSUTime(dir.file("missing"), 1, 2), -1);
}

TEST(Xattrs, RoundTripSkipsEmptyValuesAndRefusesLinks) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "x"));
    // The probe attribute shows whether this file system takes user extended attributes; it is
    // removed again straight away.
    if (::setxattr(dir.file("f").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    ::removexattr(dir.file("f").c_str(), "user.probe");

    PObject attributes;
    PObject::buffer_type first;
    // Six bytes with a NUL inside, so a value cut at the NUL would show up.
    first.assign("va\0lue", 6);
    PObject::buffer_type second;
    second.assign("2", 1);
    attributes["user.first"] = first;
    attributes["user.second"] = second;
    attributes["user.empty"] = PObject::buffer_type();
    EXPECT_EQ(FSSetXattrs(dir.file("f"), attributes), 0);

    PObject out;
    EXPECT_EQ(FSGetXattrs(dir.file("f"), out), 0);
    const PObject &xattrs = out["xattrs"];
    // The attribute with an empty value is left out of what is read back, so only two members
    // remain.
    EXPECT_EQ(xattrs.getMembers(), (std::vector<std::string>{"user.first", "user.second"}));
    const PObject::buffer_type &read = xattrs["user.first"].asBuffer();
    EXPECT_EQ(std::string(read.data, read.size), std::string("va\0lue", 6));
    // The buffer read back holds exactly the value's six bytes, with no spare capacity.
    EXPECT_EQ(read.capacity, 6u);

    ASSERT_TRUE(writeFile(dir.file("bare"), "x"));
    PObject none;
    EXPECT_EQ(FSGetXattrs(dir.file("bare"), none), 0);
    // A file with no attributes gives no "xattrs" member at all, and setting an empty map
    // succeeds.
    EXPECT_FALSE(none.hasMember("xattrs"));
    EXPECT_EQ(FSSetXattrs(dir.file("bare"), PObject()), 0);

    ASSERT_EQ(::symlink("f", dir.file("link").c_str()), 0);
    // Both calls refuse a symbolic link instead of acting on its target.
    EXPECT_EQ(FSSetXattrs(dir.file("link"), attributes), -1);
    EXPECT_EQ(FSGetXattrs(dir.file("link"), none), -1);

    PObject badName;
    badName["no-namespace"] = second;
    // A name without a namespace prefix is refused by the kernel, which gives -1.
    EXPECT_EQ(FSSetXattrs(dir.file("bare"), badName), -1);
}

TEST(Directories, ListsEntriesWithTypesAndInfo) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f"), "12345"));
    ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0755), 0);
    // The distinctive mtime lets the listing prove that withInfo filled the entry's time.
    ASSERT_EQ(FSUTime(dir.file("f"), 100, 123456), 0);

    DIR_HANDLE handle;
    // withInfo 1 asks for the time and size of each entry.
    ASSERT_EQ(FSOpenDir(dir.path(), 1, handle), 0);
    std::vector<DIR_ENTRY> entries;
    DIR_ENTRY entry;
    int result;
    while ((result = FSReadDir(handle, entry)) == 1)
        entries.push_back(entry);
    EXPECT_EQ(result, 0);
    FSCloseDir(handle);
    // Closing clears both the stream and the path.
    EXPECT_EQ(handle.dir, nullptr);
    EXPECT_TRUE(handle.path.empty());

    // ".", "..", "d" and "f".
    ASSERT_EQ(entries.size(), 4u);
    for (const DIR_ENTRY &e : entries) {
        if (e.name == "." || e.name == ".." || e.name == "d") {
            EXPECT_EQ(e.type, 2) << e.name;
        } else {
            EXPECT_EQ(e.name, "f");
            EXPECT_EQ(e.type, 1);
            EXPECT_EQ(e.size, 5u);
            EXPECT_EQ(e.mtime, 123456);
        }
    }

    DIR_HANDLE missing;
    // Errors come back as minus errno.
    EXPECT_EQ(FSOpenDir(dir.file("missing"), 0, missing), -ENOENT);
    EXPECT_EQ(FSOpenDir(dir.file("f"), 0, missing), -ENOTDIR);
}

TEST(TempFiles, MktempAndTempPath) {
    TempDir dir;
    ScopedUmask mask(077);
    std::string path;
    ASSERT_EQ(FSMktemp(dir.path(), path), 0);
    EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u) << path;
    // The slash plus a six-character name.
    EXPECT_EQ(path.size(), dir.path().size() + 7);
    // Mode 0644 even under umask 077.
    EXPECT_EQ(modeOf(path), 0644u);
    std::string unchanged = "kept";
    // The call fails in a missing folder and leaves the out string untouched.
    EXPECT_EQ(FSMktemp(dir.file("missing"), unchanged), -1);
    EXPECT_EQ(unchanged, "kept");

    std::string first;
    std::string second;
    ASSERT_EQ(FSCreateTempPath(dir.path(), first), 0);
    ASSERT_EQ(FSCreateTempPath(dir.path(), second), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(dir.path() + "/", 0), 0u) << first;
    // The slash plus an eight-character name; no file is created for it.
    EXPECT_EQ(first.size(), dir.path().size() + 9);
    EXPECT_FALSE(exists(first));
}

TEST(FSMKDirFromRoot, CreatesEachLevelBelowTheRoot) {
    TempDir dir;
    EXPECT_EQ(FSMKDirFromRoot(dir.file("a/b/c"), dir.path()), 0);
    EXPECT_TRUE(exists(dir.file("a/b/c")));
    // A target equal to the root succeeds with nothing to create.
    EXPECT_EQ(FSMKDirFromRoot(dir.path(), dir.path()), 0);
    // A root below the target is refused.
    EXPECT_EQ(FSMKDirFromRoot(dir.path(), dir.file("a/b")), -1);
    // The target shares the root's text but is not below it, so a plain string-prefix test would
    // accept it wrongly.
    EXPECT_EQ(FSMKDirFromRoot(dir.path() + "x/y", dir.path()), -1);
    ASSERT_TRUE(writeFile(dir.file("file"), "x"));
    // A file in the way stops the creation.
    EXPECT_EQ(FSMKDirFromRoot(dir.file("file/below"), dir.path()), -1);
}

TEST(SmallPredicates, Table) {
    struct Case {
        const char *parent;
        const char *child;
        bool expected;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true}, {"/a/b", "/a/b/c", true},  {"/a/b", "/a/bc", false},
        {"/a/b", "/a", false},  {"/a/b", "/x/b/c", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FSIsParentFolder(c.parent, c.child), c.expected) << c.parent << " " << c.child;

    EXPECT_TRUE(FSTimeEqual(5, 5));
    EXPECT_FALSE(FSTimeEqual(5, 6));

    TempDir dir;
    // A missing file fails access with ENOENT, not with a permission error, so it is not reported
    // as locked.
    EXPECT_FALSE(isFileLocked(dir.file("missing"), R_OK));
    EXPECT_TRUE(hasFilePermission(dir.file("missing"), R_OK));
    EXPECT_TRUE(hasFilePermission(dir.path(), R_OK | W_OK));
    // The test's temporary folder is expected to sit on a local file system, not on NFS, SMB or
    // APFS.
    EXPECT_FALSE(isMountPoint(dir.path()));
    EXPECT_FALSE(isMountPoint(dir.file("missing")));
}
