/*
 * Appends segment bytes to the open stream and reports where each write began; opened() seeds the
 * running position from the file's end, and each successful write advances it.
 */
#include "cache/cached_data_file.h"

#include "core/lib/log/logger.h"

#include <cerrno>

namespace {

const char kComponent[] = "default_component";

} // namespace

void CachedDataFile::opened() {
    m_position = 0;
    if (std::fseek(m_file, 0, SEEK_END) == 0) {
        const long end = std::ftell(m_file);
        m_position = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
}

int CachedDataFile::writeData(const char *data, unsigned length, unsigned long long &position) {
    errno = 0;
    if (m_file == nullptr || (length > 0 && std::fwrite(data, 1, length, m_file) != length)) {
        const int error = m_file == nullptr ? EBADF : (errno != 0 ? errno : EIO);
        VANE_LOG(ERROR, kComponent, "CachedDataFile: fwrite failed, error: %d", error);
        return error;
    }
    // The position is reported and advanced only after the full write, so a failed write leaves
    // m_position unchanged.
    position = m_position;
    m_position += length;
    return 0;
}
