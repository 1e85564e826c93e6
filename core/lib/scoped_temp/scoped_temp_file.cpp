/*
 * Creates a uniquely named file from an mkostemp template and ties its removal to the object's
 * lifetime. The constructor picks the template, retries once with a shortened name when an
 * appended template is too long, normalizes the created name and stores a checksum of it. rename
 * and preserve verify that checksum, then release the file, so the destructor's unlink finds an
 * empty path and leaves the file in place.
 */
#include "core/lib/scoped_temp/scoped_temp_file.h"

#include "core/lib/crc32/crc32.h"
#include "core/lib/scoped_temp/utf8_truncate.h"
#include "macsim/host_root.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vanenvk {

const char *const SZ_TEMP_SUBFIX = "XXXXXX";

namespace {

const size_t kSubfixLength = 6;
// Longest name mkstemp may fill in, placeholders included: NAME_MAX of 255.
const size_t kMaxNameBytes = 255 - kSubfixLength;
// Longest path text before the placeholders: PATH_MAX of 4096 less the
// placeholders and the terminating NUL.
const size_t kMaxPathBytes = 4096 - kSubfixLength - 1;

bool endsWith(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// mkstemp on a copy of the template; the filled-in name comes back in `name`,
// the failure's errno in `error`.
int makeTemp(const std::string &pattern, std::string &name, int &error) {
    // mkostemp rewrites the placeholders in place, so it gets a writable NUL-terminated copy;
    // errno is read right after the call.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        name = buffer.data();
    }
    return fd;
}

[[noreturn]] void throwSystemError(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

namespace detail {

std::string utf8truncate(const std::string &text, size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return text;
    }
    size_t cut = maxBytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character's first
    // byte, which is left out: "a" plus a two-byte character cut at 2 finds a continuation byte at
    // index 2 and returns "a". Input made only of continuation bytes gives empty.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) {
        --cut;
    }
    return text.substr(0, cut);
}

} // namespace detail

ScopedTempFile::ScopedTempFile(const std::string &path, bool closeNow) {
    std::string pattern;
    if (path.empty()) {
        pattern = macsim::hostPath("/tmp/scoped_temp_file.XXXXXX");
    } else if (endsWith(path, SZ_TEMP_SUBFIX)) {
        pattern = path;
    } else {
        pattern = path + SZ_TEMP_SUBFIX;
    }

    std::string created;
    int error = 0;
    int fd = makeTemp(pattern, created, error);
    // Only a name formed by appending placeholders is shortened; an empty path or a caller's own
    // template reports the error as is.
    if (fd < 0 && error == ENAMETOOLONG && !path.empty() && !endsWith(path, SZ_TEMP_SUBFIX)) {
        if (path.back() == '/') {
            // No shorter name can be formed from a folder.
            throwSystemError(ENAMETOOLONG, "create temp file failed");
        }
        const Path normal = Path::normalize(path);
        const Path folder = normal.dirname();
        std::string name = detail::utf8truncate(normal.basename().str(), kMaxNameBytes);
        const size_t joined = Path(folder).join(Path::createPath(name)).str().size();
        // Caps the joined path at 4089 bytes: with a 4000-byte folder and a 249-byte name, joined
        // is 4001 + 249 = 4250, so the name is cut to 249 + 4089 - 4250 = 88. When the folder text
        // alone reaches 4089 the condition fails and the name stays.
        if (name.size() + kMaxPathBytes > joined) {
            name = detail::utf8truncate(name, name.size() + kMaxPathBytes - joined);
        }
        const std::string shorter =
            Path(folder).join(Path::createPath(name)).str() + SZ_TEMP_SUBFIX;
        fd = makeTemp(shorter, created, error);
    }
    if (fd < 0) {
        throwSystemError(error, "create temp file failed");
    }

    try {
        const Path normal = Path::normalize(created);
        m_checksum = checksumOf(normal);
        m_path = normal;
    } catch (...) {
        // A name we cannot hold (e.g. with "..") must not stay behind unowned.
        ::close(fd);
        ::unlink(created.c_str());
        throw;
    }
    // With closeNow, m_fd stays -1, so getFile will refuse.
    if (closeNow) {
        ::close(fd);
        fd = -1;
    }
    m_fd = fd;
}

ScopedTempFile::~ScopedTempFile() {
    try {
        close();
        unlink();
    } catch (...) {
        // Nothing may escape a destructor; the file is left behind at worst.
    }
}

uint64_t ScopedTempFile::checksumOf(const Path &path) const {
    return crc32(0, path.str().data(), path.str().size());
}

void ScopedTempFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void ScopedTempFile::unlink() {
    // An empty path means the file was released, and a checksum mismatch means the path is not the
    // one created; both skip removal. Path and checksum are cleared whatever ::unlink returns, so
    // a second call does nothing.
    if (m_path.empty() || checksumOf(m_path) != m_checksum) {
        return;
    }
    ::unlink(m_path.c_str());
    m_path = Path();
    m_checksum = 0;
}

ScopedTempFile::FileHandle ScopedTempFile::getFile() {
    if (m_fd < 0) {
        throw std::logic_error("fd not opended");
    }
    // On success the stream owns the descriptor and fclose shuts it, so m_fd is cleared to keep
    // close() from closing it twice; on failure m_fd is kept.
    FILE *file = ::fdopen(m_fd, "a+");
    if (file == nullptr) {
        throwSystemError(errno, "fdopen failed");
    }
    m_fd = -1;
    return FileHandle(file);
}

void ScopedTempFile::checkOwned() const {
    if (m_path.empty()) {
        throw std::invalid_argument("path is empty");
    }
    if (checksumOf(m_path) != m_checksum) {
        throw std::runtime_error("bug, checksum not sync");
    }
}

// The path is forgotten and the descriptor closed, but the file stays on disk.
void ScopedTempFile::release() {
    m_path = Path();
    close();
    m_checksum = 0;
}

void ScopedTempFile::rename(const Path &to) {
    checkOwned();
    // release runs only after success, so a failed rename leaves the file owned and the destructor
    // still removes it.
    if (::rename(m_path.c_str(), to.c_str()) != 0) {
        throwSystemError(errno, "rename failed");
    }
    release();
}

void ScopedTempFile::renameWithMode(const Path &to) {
    rename(to);
}

Path ScopedTempFile::preserve() {
    checkOwned();
    Path kept = m_path;
    release();
    return kept;
}

} // namespace vanenvk
