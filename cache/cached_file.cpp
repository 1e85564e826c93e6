#include "cache/cached_file.h"

#include "core/lib/log/logger.h"

#include <cerrno>
#include <ctime>

namespace {

const char kComponent[] = "default_component";
constexpr size_t kMaxPath = 4095;

} // namespace

CachedFile::~CachedFile() {
    deinitialize();
}

int CachedFile::initialize(const std::string &folder, int id, const std::string &name,
                           const std::string &mode) {
    char path[kMaxPath + 1];
    const int needed =
        std::snprintf(path, sizeof(path), "%s%lu_%d_cached_%s_%s", folder.c_str(),
                      static_cast<unsigned long>(std::time(nullptr)), id, kind(), name.c_str());
    if (needed < 0 || static_cast<size_t>(needed) > kMaxPath) {
        // A cut name would open some other file.
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, error: %d", path, ENAMETOOLONG);
        return ENAMETOOLONG;
    }
    return initialize(std::string(path), mode);
}

int CachedFile::initialize(const std::string &path, const std::string &mode) {
    deinitialize();
    FILE *file = std::fopen(path.c_str(), mode.c_str());
    if (file == nullptr) {
        const int error = errno;
        VANE_LOG(ERROR, kComponent, "open file '%s' failed, error: %d", path.c_str(), error);
        return error;
    }
    m_file = file;
    m_path = path;
    opened();
    return 0;
}

int CachedFile::flush() {
    if (m_file != nullptr && std::fflush(m_file) != 0) {
        return errno;
    }
    return 0;
}

void CachedFile::deinitialize() {
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}
