/*
 * Answers getmntinfo, statfs and statvfs by asking the simulated Mac over the sim link and
 * converting its JSON mount records into the Mac's statfs layout. Each request goes through ask,
 * which turns a failed link into EIO and a nonzero result into the errno the reply names. statvfs
 * is derived from statfs, so the two report the same mount.
 */
#include "macsim/mount_table.h"

#include "macsim/host_root.h"
#include "macsim/sim_link.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace macsim {

namespace {

// Strips the host root prefix: with root /r, /r/Volumes/Work becomes /Volumes/Work and /r becomes
// /, while /rx stays as it is since the next character is not a slash. A root of / leaves every
// path unchanged.
std::string toMacPath(const std::string &path) {
    const std::string root = hostRoot();
    if (root == "/" || path.compare(0, root.size(), root) != 0 ||
        (path.size() > root.size() && path[root.size()] != '/')) {
        return path;
    }
    return path.size() == root.size() ? "/" : path.substr(root.size());
}

void copyText(char *to, size_t size, const std::string &text) {
    // Truncates to fit the field and always ends with a NUL; size must be at least 1.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

void fill(const Json::Value &mount, struct statfs &out) {
    // Fields this code does not set, such as owner and type, stay zero.
    std::memset(&out, 0, sizeof out);
    out.f_bsize = mount["blockSize"].asUInt();
    out.f_iosize = 1 << 20;
    out.f_blocks = mount["blocks"].asUInt64();
    out.f_bfree = mount["freeBlocks"].asUInt64();
    // The free block count serves as both the free and the available count.
    out.f_bavail = mount["freeBlocks"].asUInt64();
    out.f_files = mount["files"].asUInt64();
    out.f_ffree = mount["freeFiles"].asUInt64();
    out.f_flags = (mount["readOnly"].asBool() ? MNT_RDONLY : 0) | MNT_LOCAL;
    copyText(out.f_fstypename, sizeof out.f_fstypename, mount["fsType"].asString());
    copyText(out.f_mntonname, sizeof out.f_mntonname, mount["mountPoint"].asString());
    copyText(out.f_mntfromname, sizeof out.f_mntfromname, mount["device"].asString());
}

// The request is taken by value, so marking it as a call changes only this copy.
bool ask(Json::Value request, Json::Value &reply) {
    request["op"] = "call";
    std::string error;
    if (!simRequest(request, reply, error)) {
        errno = EIO;
        return false;
    }
    if (reply["result"].asInt() != 0) {
        errno = errnoFromName(reply["errno"].asString());
        return false;
    }
    return true;
}

} // namespace

int getmntinfo(struct statfs **entries, int) {
    // One table per thread, replaced by each successful call, so the pointer handed out stays
    // valid until that thread's next call; a failed call leaves the previous table in place.
    thread_local std::vector<struct statfs> table;
    if (entries == nullptr) {
        errno = EFAULT;
        return 0;
    }
    Json::Value request;
    request["call"] = "mounts";
    Json::Value reply;
    if (!ask(request, reply)) {
        return 0;
    }
    const Json::Value &mounts = reply["mounts"];
    table.assign(mounts.size(), {});
    for (Json::ArrayIndex i = 0; i < mounts.size(); ++i) {
        fill(mounts[i], table[i]);
    }
    *entries = table.data();
    return static_cast<int>(table.size());
}

int statfs(const char *path, struct statfs *buffer) {
    if (path == nullptr || buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    Json::Value request;
    request["call"] = "statfs";
    request["path"] = toMacPath(path);
    Json::Value reply;
    if (!ask(request, reply)) {
        return -1;
    }
    fill(reply["mount"], *buffer);
    return 0;
}

int statvfs(const char *path, struct ::statvfs *buffer) {
    struct statfs mount;
    if (buffer == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (statfs(path, &mount) != 0) {
        return -1;
    }
    std::memset(buffer, 0, sizeof *buffer);
    // The preferred block size comes from the mount's I/O size and the fragment size from its
    // block size; available files copy the free file count.
    buffer->f_bsize = mount.f_iosize;
    buffer->f_frsize = mount.f_bsize;
    buffer->f_blocks = mount.f_blocks;
    buffer->f_bfree = mount.f_bfree;
    buffer->f_bavail = mount.f_bavail;
    buffer->f_files = mount.f_files;
    buffer->f_ffree = mount.f_ffree;
    buffer->f_favail = mount.f_ffree;
    buffer->f_namemax = 255;
    buffer->f_flag = (mount.f_flags & MNT_RDONLY) != 0 ? ST_RDONLY : 0;
    return 0;
}

} // namespace macsim
