#pragma once

// A folder tree written out as text, one line per entry: type, mode, owner,
// times to the second, size, a digest of the content (or a link's target)
// and the extended attributes. Two trees are alike when their texts are.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vanetest {

inline std::string entryState(const std::string &path, bool withAtime = true) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    std::ostringstream out;
    out << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
    if (withAtime) {
        out << " a" << st.st_atim.tv_sec;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A folder's own time changes with what is written into it; it is
        // compared too, since metadata comes after the contents.
        out << " m" << st.st_mtim.tv_sec << " s" << st.st_size;
    } else {
        out << " m" << st.st_mtim.tv_sec;
    }
    if (S_ISREG(st.st_mode)) {
        // Reading must not move the access time it compares.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
        if (fd < 0) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        std::string bytes;
        char block[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, block, sizeof block)) > 0;) {
            bytes.append(block, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            ::close(fd);
        }
        out << " h" << std::hash<std::string>()(bytes);
    } else if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        out << " ->" << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    char names[4096];
    const ssize_t length = ::llistxattr(path.c_str(), names, sizeof names);
    std::vector<std::string> attributes;
    for (ssize_t at = 0; length > 0 && at < length;) {
        const std::string name(names + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        char value[4096];
        const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        attributes.push_back(name + "=" +
                             std::string(value, size > 0 ? static_cast<size_t>(size) : 0));
    }
    std::sort(attributes.begin(), attributes.end());
    for (const std::string &attribute : attributes) {
        out << " x:" << attribute;
    }
    return out.str();
}

// Every entry below `root`, by its path relative to it.
inline std::string treeState(const std::string &root, bool withAtime = true) {
    std::vector<std::string> lines;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().string();
        lines.push_back(fs::relative(it->path(), root).string() + " " +
                        entryState(path, withAtime));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

} // namespace vanetest
