/*
 * Implements Path, a value type over one path string in which "/" is the separator and a leading
 * "X:" counts as a drive root. The shared helper normalizePathStr drops trailing slashes,
 * uppercases a drive letter, erases "." pieces and rejects "..". dirname, basename, split, join,
 * append and relative only rework the text. exists, unlink, chown, stat, lstat and touch first
 * normalize the text, then call POSIX, and report a failed call through the exception helpers with
 * the file, the line and the process id.
 */
#include "core/lib/path/path.h"

#include "core/lib/exception/exception.h"
#include "core/lib/fmt/fmt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <stdexcept>

// Last: <libgen.h> turns "basename" into a macro for the POSIX variant.
#include <libgen.h>

namespace {

// POSIX dirname may write into its argument, so it gets a private null-terminated copy; the result
// becomes a std::string before that buffer is freed.
std::string posixDirname(const std::string &text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return ::dirname(buffer.data());
}

// The POSIX basename macro from <libgen.h> applies here; the #undef below frees the name for
// Path::basename.
std::string posixBasename(const std::string &text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return basename(buffer.data());
}

} // namespace

#undef basename

namespace vanenvk {

namespace ex = vanenvk::exception;

namespace {

unsigned pid() {
    return static_cast<unsigned>(::getpid());
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "X:" followed by the end, "/" or "\".
bool hasDrivePrefix(const std::string &text) {
    // "c:", "C:/x" and "c:\x" match; "c:x" and "1:/" do not.
    return text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == ':' &&
           (text.size() == 2 || text[2] == '/' || text[2] == '\\');
}

// Only the two-character "X:" counts; isRoot treats it like "/".
bool isBareDrive(const std::string &text) {
    return text.size() == 2 && hasDrivePrefix(text);
}

bool startsWithSlash(const std::string &text) {
    return !text.empty() && text[0] == '/';
}

// Example: "./a/./b/" loses its trailing slash, splits into ".", "a", ".", "b", drops both "."
// pieces and joins to "a/b".
std::string normalizePathStr(const std::string &input) {
    if (input.empty()) {
        return input;
    }
    // The fallback is chosen before stripping, because text such as "///" loses every character
    // and must still come back as "/".
    const char *fallback = startsWithSlash(input) || hasDrivePrefix(input) ? "/" : ".";
    std::string text = input;
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    if (hasDrivePrefix(text)) {
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    }
    std::vector<std::string> pieces = fmt::split(text, "/", true);
    for (size_t i = 0; i < pieces.size();) {
        // A lone "." is kept so that "." stays "."; erasing does not advance i, so the next piece
        // moves into slot i and is checked too.
        if (pieces[i] == "." && pieces.size() > 1) {
            pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (pieces[i] == "..") {
            // Only an exact ".." piece throws, so "..x" passes; the result can never point above
            // its start.
            throw std::invalid_argument("do not allow \"..\" in path");
        } else {
            ++i;
        }
    }
    // Drops an empty final piece so the joined text does not end in "/".
    if (pieces.size() > 1 && pieces.back().empty()) {
        pieces.pop_back();
    }
    std::string result = fmt::join(pieces, "/");
    return result.empty() ? std::string(fallback) : result;
}

} // namespace

// Keeps the text exactly as given, unlike normalize.
Path Path::createPath(const std::string &text) {
    return Path(text);
}

Path Path::normalize(const std::string &text) {
    return Path(normalizePathStr(text));
}

// With base "/a" and path "/a/b/c" the prefix is "/a/" and the result is "b/c". A path such as
// "/ab", a path equal to the base, or an empty base gives an empty Path.
Path Path::relative(const Path &path, const Path &base) {
    if (base.m_path.empty()) {
        return Path();
    }
    const std::string prefix = base.m_path == "/" ? std::string("/") : base.m_path + "/";
    if (path.m_path.compare(0, prefix.size(), prefix) != 0) {
        return Path();
    }
    return normalize(path.m_path.substr(prefix.size()));
}

// Roots map to themselves; otherwise POSIX rules apply, so "/a/b" gives "/a" and "a" gives ".".
Path Path::dirname() const {
    if (m_path.empty() || m_path == ".") {
        return Path(".");
    }
    if (isRoot()) {
        return *this;
    }
    return Path(posixDirname(m_path));
}

// "/a/b.txt" gives "b.txt"; "." and roots come back unchanged.
Path Path::basename() const {
    if (m_path.empty()) {
        return Path(".");
    }
    if (m_path == "." || isRoot()) {
        return *this;
    }
    return Path(posixBasename(m_path));
}

// "/a/b" gives "/", "a", "b": an empty first piece stands for the leading slash.
std::vector<Path> Path::split() const {
    std::vector<Path> result;
    if (m_path.empty()) {
        return result;
    }
    if (m_path == "/") {
        result.push_back(Path("/"));
        return result;
    }
    const std::vector<std::string> pieces = fmt::split(m_path, "/", true);
    for (size_t i = 0; i < pieces.size(); ++i) {
        result.push_back(Path(i == 0 && pieces[i].empty() ? std::string("/") : pieces[i]));
    }
    return result;
}

bool Path::isAbsPath() const {
    return startsWithSlash(m_path) || hasDrivePrefix(m_path);
}

// "C:/" is not a root as stored, but normalize strips it to "C:", which is.
bool Path::isRoot() const {
    return m_path == "/" || isBareDrive(m_path);
}

std::string Path::getDriveName() const {
    return hasDrivePrefix(m_path) ? std::string(1, m_path[0]) : std::string();
}

// Includes the dot: "x.tar.gz" gives ".gz"; text without a dot gives "".
std::string Path::extension() const {
    const size_t dot = m_path.rfind('.');
    return dot == std::string::npos ? std::string() : m_path.substr(dot);
}

std::string Path::win_str() const {
    std::string result = m_path;
    for (char &c : result) {
        if (c == '/') {
            c = '\\';
        }
    }
    return result;
}

// Only a whole component counts, split by "/" or "\": "a/@eaDir/b" matches, "x@eaDir" and
// "@eaDirs" do not. The search resumes at pos + 1, so later hits are still checked.
bool Path::isInVaneEaDir() const {
    static const std::string name = "@eaDir";
    for (size_t pos = m_path.find(name); pos != std::string::npos;
         pos = m_path.find(name, pos + 1)) {
        const bool startsComponent = pos == 0 || m_path[pos - 1] == '/' || m_path[pos - 1] == '\\';
        const size_t end = pos + name.size();
        const bool endsComponent =
            end == m_path.size() || m_path[end] == '/' || m_path[end] == '\\';
        if (startsComponent && endsComponent) {
            return true;
        }
    }
    return false;
}

// Cuts from the last dot onward, so "x.tar.gz" becomes "x.tar"; text without a dot stays as it is.
Path &Path::removeExtension() {
    const size_t dot = m_path.rfind('.');
    if (dot != std::string::npos) {
        m_path.erase(dot);
    }
    return *this;
}

Path &Path::concat(const Path &other) {
    return concat(other.m_path);
}

// Adds no separator and does no normalizing: "a" then "b" gives "ab".
Path &Path::concat(const std::string &other) {
    m_path += other;
    return *this;
}

// "." and "/" are replaced or extended without a doubled slash; any other base gets "/" before the
// new text, so "a" join "b" gives "a/b".
Path &Path::join(const Path &other) {
    if (m_path.empty()) {
        m_path = other.m_path;
    } else if (other.m_path.empty() || other.m_path == ".") {
        // nothing to add
    } else if (startsWithSlash(other.m_path)) {
        // An absolute right side is nested under this path, not swapped in: "/x" join "/y" gives
        // "/x/y".
        append(other);
    } else if (m_path == ".") {
        m_path = other.m_path;
    } else if (m_path == "/") {
        m_path += other.m_path;
    } else {
        m_path += "/";
        m_path += other.m_path;
    }
    return *this;
}

Path &Path::join(const std::string &other) {
    // Normalizing first means a ".." in the text throws here.
    return join(normalize(other));
}

// A relative right side is glued on with no separator, so "a" append "b" gives "ab", while "a"
// append "/b" gives "a/b". A bare drive gets "/" before the text ("C:" and "x" give "C:/x"), and
// "." with "/x" gives "x".
Path &Path::append(const Path &other) {
    const std::string &text = other.m_path;
    if (hasDrivePrefix(text)) {
        throw std::invalid_argument("append a drive path");
    }
    if (m_path.empty()) {
        m_path = text;
    } else if (text.empty()) {
        // nothing to add
    } else if (isBareDrive(m_path)) {
        if (text == "/" || text == ".") {
            // the drive itself
        } else if (startsWithSlash(text)) {
            m_path += text;
        } else {
            m_path += "/";
            m_path += text;
        }
    } else if (m_path == ".") {
        if (startsWithSlash(text)) {
            m_path = text.size() > 1 ? text.substr(1) : std::string(".");
        } else {
            m_path = text;
        }
    } else {
        m_path = normalizePathStr(m_path + text);
    }
    return *this;
}

Path &Path::append(const std::string &other) {
    return append(normalize(other));
}

// ENOENT means absent; any other failure, such as EACCES on a parent directory, is thrown rather
// than reported as false.
bool Path::exists() const {
    const std::string normal = normalizePathStr(m_path);
    if (::access(normal.c_str(), F_OK) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    ex::throwErrnoError("%s:%d(%u) access file failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                        m_path.c_str());
}

void Path::unlink() const {
    const std::string normal = normalizePathStr(m_path);
    if (::unlink(normal.c_str()) != 0) {
        ex::throwErrnoError("%s:%d(%u) unlink failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            m_path.c_str());
    }
}

void Path::chown(unsigned uid, unsigned gid) const {
    const std::string normal = normalizePathStr(m_path);
    if (::chown(normal.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
        ex::throwErrnoError("%s:%d(%u) chown failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            m_path.c_str());
    }
}

void Path::stat(struct stat *info) const {
    const std::string normal = normalizePathStr(m_path);
    if (::stat(normal.c_str(), info) != 0) {
        ex::throwErrnoError("%s:%d(%u) stat failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            m_path.c_str());
    }
}

void Path::lstat(struct stat *info) const {
    const std::string normal = normalizePathStr(m_path);
    if (::lstat(normal.c_str(), info) != 0) {
        ex::throwErrnoError("%s:%d(%u) lstat failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            m_path.c_str());
    }
}

// allowExisting false refuses a path that already exists. The open creates a missing file, and the
// Descriptor guard closes the descriptor however the method exits.
Path &Path::touch(unsigned short mode, bool allowExisting) {
    if (!allowExisting && exists()) {
        throw ex::InvalidArgument("[%u]%s:%d touch file is existed.", pid(), __FILE_NAME__,
                                  __LINE__);
    }
    const std::string normal = normalizePathStr(m_path);
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } file{::open(normal.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600)};
    // A directory (or a file we may not write) still gets its mode and times.
    if (file.fd < 0 && errno != EISDIR && errno != EINVAL && errno != EPERM) {
        ex::throwErrnoError("%s:%d(%u) open file failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            m_path.c_str());
    }
    // chmod sets the requested mode exactly, whatever umask did to the 0600 used at creation, and
    // it also covers files that already existed.
    if (::chmod(normal.c_str(), mode) != 0) {
        ex::throwErrnoError("%s:%d(%u) change mode failed. path=[%s]", __FILE_NAME__, __LINE__,
                            pid(), m_path.c_str());
    }
    // Null times set both the access and the modification time to now.
    if (::utimensat(AT_FDCWD, m_path.c_str(), nullptr, 0) != 0) {
        ex::throwErrnoError("%s:%d(%u) set modified time failed. path=[%s]", __FILE_NAME__,
                            __LINE__, pid(), m_path.c_str());
    }
    return *this;
}

} // namespace vanenvk
