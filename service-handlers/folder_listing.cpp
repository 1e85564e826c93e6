#include "service-handlers/folder_listing.h"

#include "core/lib/log/logger.h"
#include "lib/file-op/file_op.h"
#include "lib/protocol/pobject.h"
#include "macsim/host_root.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

const char kComponent[] = "default_component";

// Whether a symbolic link among the folders of `path` (a path of the Mac)
// leads onto another volume than the folder holding the link. Browsing stays
// on the volume the user picked: a link into a network share or an attached
// disk would otherwise hand its contents (and its slowness) to the server.
bool crossesVolumeThroughLink(const std::string &path) {
    std::string current = macsim::hostPath("/");
    if (current.size() > 1 && current.back() == '/') {
        current.pop_back();
    }
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        const std::string parent = current.empty() ? "/" : current;
        const std::string next = (current == "/" ? "" : current) + "/" + part;
        struct stat own {};
        if (::lstat(next.c_str(), &own) != 0) {
            return false; // opening the folder reports what is wrong
        }
        if (S_ISLNK(own.st_mode)) {
            struct stat target {};
            struct stat holder {};
            if (::stat(next.c_str(), &target) == 0 && ::stat(parent.c_str(), &holder) == 0 &&
                target.st_dev != holder.st_dev) {
                return true;
            }
        }
        current = next;
    }
    return false;
}

} // namespace

int listFolder(const std::string &path, bool foldersOnly, PObject &entries) {
    if (!entries.isArray()) {
        entries = PObject::array_type();
    }
    if (crossesVolumeThroughLink(path)) {
        VANE_LOG(ERROR, kComponent, "FSOpenDir failed");
        VANE_LOG(WARNING, kComponent, "'%s' leads through a link onto another volume",
                 path.c_str());
        return -EXDEV;
    }
    DIR_HANDLE handle;
    const int opened = FSOpenDir(macsim::hostPath(path), 1, handle);
    if (opened != 0) {
        VANE_LOG(ERROR, kComponent, "FSOpenDir failed");
        return opened;
    }
    const std::string prefix = path == "/" ? "/" : path + "/";
    size_t listed = 0;
    for (;;) {
        DIR_ENTRY entry;
        const int read = FSReadDir(handle, entry);
        if (read < 0) {
            VANE_LOG(ERROR, kComponent, "FSReadDir failed");
            break;
        }
        if (read == 0) {
            break;
        }
        if (entry.name == "." || entry.name == "..") {
            continue;
        }
        const bool isDir = entry.type == FS_TYPE_DIR || entry.type == FS_TYPE_LINK;
        if (foldersOnly && !isDir) {
            continue;
        }
        if (listed == kMaxFolderEntries) {
            VANE_LOG(WARNING, kComponent, "'%s' holds more than %zu entries; the rest is left out",
                     path.c_str(), kMaxFolderEntries);
            break;
        }
        PObject item;
        item["name"] = entry.name;
        item["path"] = prefix + entry.name;
        item["is_dir"] = isDir;
        entries.asArray().push_back(item);
        ++listed;
    }
    FSCloseDir(handle);
    return 0;
}
