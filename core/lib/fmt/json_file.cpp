#include "core/lib/fmt/json_file.h"

#include "core/lib/exception/exception.h"
#include "core/lib/fmt/fmt.h"
#include "core/lib/scoped_temp/scoped_temp_file.h"

#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace vanenvk {
namespace fmt {

namespace ex = vanenvk::exception;

namespace {
unsigned pid() {
    return static_cast<unsigned>(::getpid());
}
} // namespace

void jsonDump(const vanenvk::Path &path, const Json::Value &value) {
    ScopedTempFile temp(path.str(), false);

    struct stat target {};
    bool targetExists = true;
    if (::stat(path.c_str(), &target) != 0) {
        if (errno != ENOENT) {
            ex::throwErrnoError("%s:%d(%u) stat failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                                path.c_str());
        }
        targetExists = false;
    }
    // A new file keeps the owner that created it; a replaced one keeps the old owner.
    if (targetExists && ::chown(temp.getPath().c_str(), target.st_uid, target.st_gid) != 0 &&
        errno != EPERM) {
        ex::throwErrnoError("%s:%d(%u) chown failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            temp.getPath().c_str());
    }

    errno = 0;
    jsonDump(temp.getFileDescripter(), value);
    // On the disk before the name moves: otherwise a power cut soon after the
    // rename can leave the target empty.
    if (::fsync(temp.getFileDescripter()) != 0) {
        ex::throwErrnoError("%s:%d(%u) fsync failed. path=[%s]", __FILE_NAME__, __LINE__, pid(),
                            temp.getPath().c_str());
    }
    temp.rename(path);
}

Json::Value jsonLoad(const vanenvk::Path &path) {
    // A stale errno from an earlier call must not turn a parse error into a
    // system error.
    errno = 0;
    std::ifstream in(path.str(), std::ios::in | std::ios::binary);
    Json::Value result;
    try {
        in >> result;
    } catch (const std::exception &) {
        if (errno != 0) {
            ex::throwErrnoError("%s:%d(%u) json load failed [%s]", __FILE_NAME__, __LINE__, pid(),
                                path.c_str());
        }
        throw;
    }
    return result;
}

} // namespace fmt
} // namespace vanenvk
