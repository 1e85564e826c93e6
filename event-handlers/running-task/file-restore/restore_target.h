#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The folder a file restore writes into. Item paths come from the server, so
// none may leave it: a path is taken apart into its components below the
// folder, and every component is opened relative to the one before it
// without following a link. A link planted anywhere below the folder can
// therefore never redirect a write, a removal or a change of owner.
class RestoreTarget {
public:
    enum Walk {
        WALK_OK,
        // A folder on the way does not exist.
        WALK_MISSING,
        // Something on the way is a file, a link or anything else but a folder.
        WALK_NOT_FOLDER,
        WALK_FAILED,
    };

    // `destination` is a path of the Mac; empty means "/".
    explicit RestoreTarget(const std::string &destination);

    const std::string &destination() const { return m_destination; }

    // The components of `path` below the destination: false when the path is
    // not absolute, holds a NUL, a "." or ".." component, or does not lie
    // strictly below the destination.
    bool below(const std::string &path, std::vector<std::string> &parts) const;

    // Opens the folder that holds the last of `parts` (the destination itself
    // for a single part); on WALK_OK `folder` is an open descriptor the caller
    // closes; otherwise `error` is the errno that ended the walk.
    Walk openParent(const std::vector<std::string> &parts, int &folder, int &error) const;

    // Removes the file, link or whole folder `name` inside `folder`, never
    // following a link: 0 or an errno.
    static int removeTree(int folder, const std::string &name);

    // Which file an open descriptor stands for, to see whether a path still
    // leads to it.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Identity &other) const {
            return device == other.device && inode == other.inode;
        }
    };
    static bool identify(int fd, Identity &identity);

private:
    std::string m_destination;
    std::vector<std::string> m_parts;
    bool m_valid = false;
};
