/*
 * Appends each segment record to the header stream as its raw 40 bytes. errno is cleared first, so
 * a short write that sets no errno is reported as EIO, and a missing stream as EBADF.
 */
#include "cache/cached_header_file.h"

#include "core/lib/log/logger.h"

#include <cerrno>

namespace {

const char kComponent[] = "default_component";

} // namespace

int CachedHeaderFile::writeHeader(const CachedSegmentHeader &header) {
    errno = 0;
    if (m_file == nullptr || std::fwrite(&header, sizeof(header), 1, m_file) != 1) {
        const int error = m_file == nullptr ? EBADF : (errno != 0 ? errno : EIO);
        VANE_LOG(ERROR, kComponent, "CachedHeaderFile: fwrite failed, error: %d", error);
        return error;
    }
    return 0;
}
