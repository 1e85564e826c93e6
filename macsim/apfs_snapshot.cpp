/*
 * Emulates the Mac snapshot calls (create, delete, rename, list) and the snapshot-lookup fsctl on
 * a Linux host by sending JSON requests through macsim::simRequest and turning the replies into
 * return values and errno. Directory descriptors are resolved to paths through /proc/self/fd,
 * checked against the host root and rewritten as Mac paths. Listing fetches the whole snapshot
 * list on every call and resumes from a per-descriptor cursor kept in a mutex-guarded map. It
 * packs as many entries as fit into the caller's buffer in the getattrlist-style layout.
 */
#include "macsim/apfs_snapshot.h"

#include "macsim/host_root.h"
#include "macsim/sim_link.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// The Mac path of what a descriptor refers to: its host path with the root
// folder taken off. Empty when it lies outside the root.
std::string macPathOfDescriptor(int fd) {
    // readlink does not write a terminator, so one byte is held back and the terminator is added
    // by hand. The returned text is the link target as read; an empty string means readlink
    // failed.
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0) {
        return {};
    }
    target[n] = '\0';
    return std::string(target);
}

// Whether a host path lies in the root folder.
bool underRoot(const std::string &path) {
    const std::string root = macsim::hostRoot();
    // Requires a component boundary. With root "/srv/mac", both "/srv/mac" and "/srv/mac/x" match,
    // but "/srv/macx" does not. A root of "/" matches any path.
    return root == "/" || (path.compare(0, root.size(), root) == 0 &&
                           (path.size() == root.size() || path[root.size()] == '/'));
}

// The path macsimd understands: a Mac path, whether given as one or already
// under the root folder.
std::string toMacPath(const std::string &path) {
    const std::string root = macsim::hostRoot();
    if (root == "/" || !underRoot(path)) {
        return path;
    }
    // For example, with root "/srv/mac", "/srv/mac/Users" becomes "/Users" and "/srv/mac" itself
    // becomes "/". Paths outside the root pass through unchanged.
    return path.size() == root.size() ? "/" : path.substr(root.size());
}

// Sends one call; on failure sets errno and returns false.
bool call(Json::Value request, Json::Value &reply) {
    request["op"] = "call";
    std::string error;
    if (!macsim::simRequest(request, reply, error)) {
        // A transport failure has no errno of its own from the reply, so it is reported as EIO.
        errno = EIO;
        return false;
    }
    // A nonzero "result" is a failure of the call itself; its errno is translated from the name
    // the reply gives.
    if (reply["result"].asInt() != 0) {
        errno = macsim::errnoFromName(reply["errno"].asString());
        return false;
    }
    return true;
}

bool descriptorPath(int fd, Json::Value &request) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    const std::string path = macPathOfDescriptor(fd);
    // An empty path means the descriptor's link could not be read, so it is treated as a bad
    // descriptor.
    if (path.empty()) {
        errno = EBADF;
        return false;
    }
    // Outside the sandbox is no volume of the simulated Mac.
    if (!underRoot(path)) {
        errno = ENOTSUP;
        return false;
    }
    request["path"] = toMacPath(path);
    return true;
}

int simpleCall(const char *what, int fd, const char *name, const char *newName) {
    // Every call needs a name. A missing new name is refused only for rename, because create and
    // delete pass nullptr for it.
    if (name == nullptr || (newName == nullptr && std::strcmp(what, "fs_snapshot_rename") == 0)) {
        errno = EINVAL;
        return -1;
    }
    Json::Value request;
    request["call"] = what;
    request["name"] = name;
    if (newName != nullptr) {
        request["newName"] = newName;
    }
    if (!descriptorPath(fd, request)) {
        return -1;
    }
    Json::Value reply;
    return call(request, reply) ? 0 : -1;
}

// Where each descriptor's listing stands. A descriptor is listed to the end
// (or to an error) before it is closed, so the cursor goes with the last call.
std::mutex g_cursorMutex;
// Keyed by descriptor number. operator[] creates an entry at 0 on the first listing call, and the
// entry is erased when a listing ends or fails.
std::map<int, unsigned> g_cursors;

// memcpy writes in host byte order with no alignment requirement on `at`.
void put32(unsigned char *at, uint32_t value) {
    std::memcpy(at, &value, sizeof value);
}

} // namespace

int fs_snapshot_create(int dirfd, const char *name, uint32_t) {
    return simpleCall("fs_snapshot_create", dirfd, name, nullptr);
}

int fs_snapshot_delete(int dirfd, const char *name, uint32_t) {
    return simpleCall("fs_snapshot_delete", dirfd, name, nullptr);
}

int fs_snapshot_rename(int dirfd, const char *oldName, const char *newName, uint32_t) {
    return simpleCall("fs_snapshot_rename", dirfd, oldName, newName);
}

int fs_snapshot_list(int dirfd, struct attrlist *attributes, void *buffer, size_t bufferSize,
                     uint32_t) {
    // The caller must ask for ATTR_CMN_RETURNED_ATTRS, because every packed entry begins with that
    // set.
    if (attributes == nullptr || buffer == nullptr ||
        attributes->bitmapcount != ATTR_BIT_MAP_COUNT ||
        (attributes->commonattr & ATTR_CMN_RETURNED_ATTRS) == 0) {
        errno = EINVAL;
        return -1;
    }
    Json::Value request;
    request["call"] = "fs_snapshot_list";
    if (!descriptorPath(dirfd, request)) {
        return -1;
    }
    Json::Value reply;
    if (!call(request, reply)) {
        // A failed call forgets the cursor, so the next listing of this descriptor starts from the
        // first snapshot.
        std::lock_guard<std::mutex> lock(g_cursorMutex);
        g_cursors.erase(dirfd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_cursorMutex);
    unsigned &cursor = g_cursors[dirfd];
    const Json::Value &entries = reply["snapshots"];
    unsigned char *out = static_cast<unsigned char *>(buffer);
    size_t used = 0;
    int packed = 0;
    const attrgroup_t asked = attributes->commonattr;
    // The full list comes back on every call. The cursor skips what earlier calls already packed
    // and advances only for entries that were written.
    while (cursor < entries.size()) {
        const Json::Value &entry = entries[cursor];
        const std::string name = entry["name"].asString();
        // An entry without "hasName" is treated as having a name.
        const bool withName = (asked & ATTR_CMN_NAME) != 0 && entry.get("hasName", true).asBool();
        const int error =
            entry.isMember("error") ? macsim::errnoFromName(entry["error"].asString()) : 0;
        const bool withError = (asked & ATTR_CMN_ERROR) != 0 && error != 0;
        const bool withType = (asked & ATTR_CMN_OBJTYPE) != 0;

        // Entry layout: a 4-byte length, the returned attribute set, then an optional 4-byte
        // error, an optional name reference, an optional 4-byte type, and the name bytes with
        // their terminator. The total is rounded up to a multiple of 8, so, for example, a 40-byte
        // fixed part plus the 5 bytes of "snap" gives 45, padded to 48.
        size_t fixed = 4 + sizeof(attribute_set_t);
        size_t errorAt = fixed;
        fixed += withError ? 4 : 0;
        size_t nameRefAt = fixed;
        fixed += withName ? sizeof(attrreference_t) : 0;
        size_t typeAt = fixed;
        fixed += withType ? 4 : 0;
        const size_t nameBytes = withName ? name.size() + 1 : 0;
        const size_t length = (fixed + nameBytes + 7) & ~size_t(7);
        if (used + length > bufferSize) {
            // If not even the first entry fits, the call fails with ERANGE and the cursor stays
            // put. Otherwise the entries that fit are returned and the rest wait for the next
            // call.
            if (packed == 0) {
                errno = ERANGE;
                return -1;
            }
            break;
        }
        unsigned char *at = out + used;
        // Zeroing first leaves the padding and any unset fields as zeros.
        std::memset(at, 0, length);
        put32(at, static_cast<uint32_t>(length));
        attribute_set_t returned{};
        returned.commonattr = ATTR_CMN_RETURNED_ATTRS | (withName ? ATTR_CMN_NAME : 0) |
                              (withError ? ATTR_CMN_ERROR : 0) | (withType ? ATTR_CMN_OBJTYPE : 0);
        std::memcpy(at + 4, &returned, sizeof returned);
        if (withError) {
            put32(at + errorAt, static_cast<uint32_t>(error));
        }
        if (withName) {
            // The offset is measured from the reference itself to the name, which starts right
            // after the fixed part.
            attrreference_t reference{static_cast<int32_t>(fixed - nameRefAt),
                                      static_cast<uint32_t>(nameBytes)};
            std::memcpy(at + nameRefAt, &reference, sizeof reference);
            std::memcpy(at + fixed, name.c_str(), nameBytes);
        }
        if (withType) {
            // Every snapshot entry is reported as a directory.
            put32(at + typeAt, VDIR);
        }
        used += length;
        ++packed;
        ++cursor;
    }
    // Zero packed entries means the list is exhausted, so the cursor is dropped and a later call
    // on this descriptor starts over.
    if (packed == 0) {
        g_cursors.erase(dirfd);
    }
    return packed;
}

int fsctl(const char *path, unsigned long request, void *data, unsigned int) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // APFSIOC_SNAP_LOOKUP is the only request handled; anything else gets ENOTTY.
    if (request != APFSIOC_SNAP_LOOKUP) {
        errno = ENOTTY;
        return -1;
    }
    if (data == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Json::Value message;
    message["call"] = "fsctl_snap_lookup";
    message["path"] = toMacPath(path);
    Json::Value reply;
    if (!call(message, reply)) {
        return -1;
    }
    unsigned char *record = static_cast<unsigned char *>(data);
    // The record is cleared before filling, so an empty name in the reply leaves an all-zero
    // record with a return value of 0.
    std::memset(record, 0, APFS_SNAP_LOOKUP_SIZE);
    const std::string name = reply["name"].asString();
    if (!name.empty()) {
        // A zero or missing xid in the reply is stored as 1.
        const uint64_t xid = reply["xid"].asUInt64() != 0 ? reply["xid"].asUInt64() : 1;
        std::memcpy(record + 24, &xid, sizeof xid);
        // The copy is capped at APFS_SNAP_LOOKUP_SIZE - 33 bytes starting at offset 32, so it ends
        // one byte short of the record and that zeroed last byte terminates the name.
        std::memcpy(record + 32, name.data(), std::min(name.size(), APFS_SNAP_LOOKUP_SIZE - 33));
    }
    return 0;
}
