#pragma once

// Folders, files and links laid down by root with the owner, group and mode a
// test gives each, for removals made for a user who may remove only some of
// them. Header-only so that other libraries' tests can use it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vanetest {

struct OwnedEntry {
    enum Kind { Folder, File, Link };
    Kind kind;
    // Below the tree's root; folders come before what they hold.
    std::string path;
    uid_t uid = 0;
    gid_t gid = 0;
    // Folders and files; links keep the mode they get.
    mode_t mode = 0755;
    // What a link points to.
    std::string target = {};
};

// Lays the entries down below `root` in order: "" when all are there, else
// the path that failed.
inline std::string plantOwnedTree(const std::string &root, const std::vector<OwnedEntry> &entries) {
    for (const OwnedEntry &entry : entries) {
        const std::string path = root + "/" + entry.path;
        bool made = false;
        switch (entry.kind) {
        case OwnedEntry::Folder:
            made = ::mkdir(path.c_str(), 0700) == 0;
            break;
        case OwnedEntry::File: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            made = fd >= 0 && ::write(fd, "x", 1) == 1;
            if (fd >= 0) {
                ::close(fd);
            }
            break;
        }
        case OwnedEntry::Link:
            made = ::symlink(entry.target.c_str(), path.c_str()) == 0;
            break;
        }
        // The mode after the owner: chown clears the set-id bits.
        if (!made || ::lchown(path.c_str(), entry.uid, entry.gid) != 0 ||
            (entry.kind != OwnedEntry::Link && ::chmod(path.c_str(), entry.mode) != 0)) {
            return entry.path;
        }
    }
    return "";
}

} // namespace vanetest
