#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

class PObject;

// One file's metadata as GetFileInfo and FSStat report it.
struct _FILE_INFO_tag {
    // The path asked for; the resolved absolute path once the file was found.
    std::string path;
    std::string path2;
    // 1 regular file, 2 directory, 3 symbolic link, 5 character or block
    // device, 6 named pipe, 7 socket.
    int type;
    int atime;
    int mtime;
    uint64_t size;
    bool exists;
    unsigned uid;
    unsigned gid;
    // The whole st_mode.
    unsigned mode;
    std::string extra;
    int64_t extraNumber;

    _FILE_INFO_tag();
    // Compares exists, size, modification time, type, path and path2.
    bool operator==(const _FILE_INFO_tag &other) const;
    bool operator!=(const _FILE_INFO_tag &other) const { return !(*this == other); }
};
typedef _FILE_INFO_tag FILE_INFO;

// An open directory.
struct DIR_HANDLE {
    std::string path;
    // Only the lowest bit counts: fill the time and size of each entry.
    int withInfo = 0;
    DIR *dir = nullptr;
};

struct DIR_ENTRY {
    std::string name;
    // The type codes of _FILE_INFO_tag; 0 for any other kind.
    int type = 0;
    int mtime = 0;
    uint64_t size = 0;
};

enum : int {
    FS_TYPE_FILE = 1,
    FS_TYPE_DIR = 2,
    FS_TYPE_LINK = 3,
    FS_TYPE_DEVICE = 5,
    FS_TYPE_PIPE = 6,
    FS_TYPE_SOCKET = 7,
};

// Owner given to the folders these functions create (-1: leave that id alone).
// The restore code sets it before it creates folders.
void FSInitialize(unsigned uid, unsigned gid);
// chown(path, owner uid, owner gid): 0 or -1.
int FSChown(const std::string &path);

// Creates every missing folder of the path with mode 0755: 0 or -1.
int FSMKDirP(const std::string &path);
// Mode 0xFFFF means 0777 less the umask; any other mode is given exactly
// (the process umask is left alone). With replaceNonDirectory a non-folder in
// the way is removed. `stop`, when given, receives the position in `path`
// where the walk ended. 0 or -1 with errno set.
int FSMKDirP(const std::string &path, char **stop, bool replaceNonDirectory, unsigned short mode);
// One folder (or every missing one with `parents`): 0; -1 when the path is
// empty, unreadable or not a folder; -2 when it cannot be created.
int FSMKDir(const std::string &path, bool parents);

bool IsFileExist(const std::string &path, bool = false);
// lstat-based; a missing file gives 0 with exists false. 0 or -1.
int GetFileInfo(const std::string &path, _FILE_INFO_tag &info);
// A missing file (or a link to one) gives 0 with exists false; -1 for an
// empty path, -2 when the metadata cannot be read.
int FSStat(const std::string &path, _FILE_INFO_tag &info, bool = false);
// realpath in place: 0, or -1 with the path unchanged.
int FSGetRealPath(std::string &path);
FILE *FSOpen(const std::string &path, const std::string &mode);

// 0; -2 when the target's volume is full; -1 for any other failure. The
// source's permissions and times are not copied. With removeSource the source
// goes only after a complete copy.
int FSCopy(const std::string &from, const std::string &to, bool removeSource);
// rename(2), falling back to copy-and-remove across volumes: 0; -1 empty
// argument; -2 source missing; -3 failure; -100 name too long.
int FSRename(const std::string &from, const std::string &to, bool = false);
// Removes a file or a whole tree: 0 (also when missing), -1 or -3.
int FSRemove(const std::string &path, bool = false);

// FSRemoveTreeAt's depth for a tree of any depth.
constexpr unsigned FS_ANY_DEPTH = static_cast<unsigned>(-1);
// Removes the entry `name` (one component, no "/") of the open folder
// `folder` without following any link: a file or link goes by itself, a
// folder with everything in it down to `maxDepth` levels of folders below
// it. A folder deeper than that stays as it is, and so do the folders that
// hold it (emptied of the rest). Three descriptors at most and no recursion,
// so no depth exhausts the stack or the descriptors; the walk goes back up
// only to the very folder it came down from. 0 when `name` is gone (also
// when it was missing); -1 when anything of it was left.
int FSRemoveTreeAt(int folder, const std::string &name, unsigned maxDepth);
// FSRemoveTreeAt made for the user `uid`: removes only what that user could
// remove itself and leaves the rest in place. The kernel decides each step
// for the user's file-system identity (its uid, its primary group and its
// groups as the user database gives them; a user it does not know gets the
// overflow group alone), taken by a thread of its own for the walk. A uid
// equal to the process's own removes as FSRemoveTreeAt does. 0 when `name`
// is gone; -1 when anything of it was left, with errno EPERM and nothing
// removed when the identity could not be taken.
int FSRemoveTreeAtAsUser(int folder, const std::string &name, unsigned maxDepth, uid_t uid);

int FSUTime(const std::string &path, long atime, long mtime);

// Sets every member of the map (name -> buffer value) as an extended attribute.
int FSSetXattrs(const std::string &path, const PObject &attributes);
// Reads every non-empty extended attribute into out["xattrs"][name].
int FSGetXattrs(const std::string &path, PObject &out);

// 0 or minus errno.
int FSOpenDir(const std::string &path, int withInfo, DIR_HANDLE &handle);
// 1 with an entry ("." and ".." included), 0 at the end, -1 or minus errno.
int FSReadDir(DIR_HANDLE &handle, DIR_ENTRY &entry);
void FSCloseDir(DIR_HANDLE &handle);

// Creates an empty file (mode 0644) under a fresh name in the folder.
int FSMktemp(const std::string &folder, std::string &path);
// A fresh name inside the folder; nothing is created.
int FSCreateTempPath(const std::string &folder, std::string &path);
// Creates each level of `target` below `root` (which must exist): 0 or -1.
int FSMKDirFromRoot(const std::string &target, const std::string &root);
bool FSIsParentFolder(const std::string &parent, const std::string &child);
bool FSTimeEqual(long a, long b);
// access(path, mode) is refused for lack of permission.
bool isFileLocked(const std::string &path, int mode);
bool hasFilePermission(const std::string &path, int mode);
// The path lies on an NFS, SMB or APFS file system.
bool isMountPoint(const std::string &path);
