#pragma once

#include "core/lib/path/path.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace vanenvk {

// The placeholder characters that mkstemp replaces.
extern const char *const SZ_TEMP_SUBFIX;

// A new, uniquely named file that is removed again when the object goes away,
// unless it was renamed into place or kept. The path is fingerprinted at
// creation and checked before anything is deleted or moved, so a damaged
// member never makes it touch some other file.
class ScopedTempFile {
public:
    struct FileCloser {
        void operator()(FILE *file) const {
            if (file != nullptr) {
                std::fclose(file);
            }
        }
    };
    using FileHandle = std::unique_ptr<FILE, FileCloser>;

    // `path` empty: "/tmp/scoped_temp_file.XXXXXX"; ending in "XXXXXX": used
    // as the template; otherwise six characters are appended to it.
    // Throws std::system_error when the file cannot be created.
    ScopedTempFile(const std::string &path, bool closeNow);
    virtual ~ScopedTempFile();
    ScopedTempFile(const ScopedTempFile &) = delete;
    ScopedTempFile &operator=(const ScopedTempFile &) = delete;

    void close();
    // Removes the file unless it was released already (or the path is damaged).
    void unlink();
    Path getPath() const { return m_path; }
    int getFileDescripter() const { return m_fd; }
    // A stream that takes over the descriptor; throws std::logic_error when none is held.
    FileHandle getFile();
    // Moves the file to `to` and releases it.
    void rename(const Path &to);
    void renameWithMode(const Path &to);
    // Releases the file where it is and returns its path.
    Path preserve();

private:
    uint64_t checksumOf(const Path &path) const;
    void checkOwned() const;
    void release();

    int m_fd = -1;
    Path m_path;
    uint64_t m_checksum = 0;
};

} // namespace vanenvk
