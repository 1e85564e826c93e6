#pragma once

#include <string>
#include <utility>
#include <vector>

struct stat;

namespace vanenvk {

// A file-system path held as text. Building and combining are textual; only
// normalize() (and what calls it) brings the text into normal form: no
// trailing "/", no empty or "." components, an upper-case drive letter and
// never "..". The separator is "/"; a leading "X:" is a drive.
class Path {
public:
    Path() = default;

    static Path createPath(const std::string &text);
    // Throws std::invalid_argument when a component is "..".
    static Path normalize(const std::string &text);
    // The part of `path` below `base`, normalized; empty when it is not below.
    static Path relative(const Path &path, const Path &base);

    const std::string &str() const { return m_path; }
    const char *c_str() const { return m_path.c_str(); }
    bool empty() const { return m_path.empty(); }
    bool operator==(const Path &other) const { return m_path == other.m_path; }
    bool operator!=(const Path &other) const { return m_path != other.m_path; }

    Path dirname() const;
    Path basename() const;
    std::vector<Path> split() const;

    bool isAbsPath() const;
    bool isRoot() const;
    std::string getDriveName() const;
    // From the last "." of the whole text on; "" without one.
    std::string extension() const;
    std::string win_str() const;
    bool isInVaneEaDir() const;

    Path &removeExtension();
    Path &concat(const Path &other);
    Path &concat(const std::string &other);
    Path &join(const Path &other);
    Path &join(const std::string &other);
    // Places `other` under this path, also when `other` is absolute.
    Path &append(const Path &other);
    Path &append(const std::string &other);

    // File-system operations on the normal form; failures throw the errno
    // classes of vanenvk::exception.
    bool exists() const;
    void unlink() const;
    void chown(unsigned uid, unsigned gid) const;
    void stat(struct stat *info) const;
    void lstat(struct stat *info) const;
    // Creates the file if needed, sets its mode and its times to now.
    Path &touch(unsigned short mode, bool allowExisting);

private:
    explicit Path(std::string text) : m_path(std::move(text)) {}

    std::string m_path;
};

} // namespace vanenvk
