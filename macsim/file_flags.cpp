/*
 * Implements chflags by asking the daemon. The caller's path is turned from a host path under the
 * root folder back into the Mac's own path and sent as a "chflags" call. The reply's result and
 * errno name then become 0, or -1 with errno set.
 */
#include "macsim/file_flags.h"

#include "macsim/host_root.h"
#include "macsim/sim_link.h"

#include <cerrno>
#include <string>

int chflags(const char *path, unsigned int flags) {
    if (path == nullptr || *path != '/') {
        errno = path == nullptr ? EFAULT : ENOENT;
        return -1;
    }
    Json::Value request;
    request["op"] = "call";
    request["call"] = "chflags";
    std::string macPath = path;
    const std::string root = macsim::hostRoot();
    // With root "/tmp/r", "/tmp/r/Users/x" becomes "/Users/x" and "/tmp/r" becomes "/", but
    // "/tmp/rx" is sent unchanged.
    if (root != "/" && macPath.compare(0, root.size(), root) == 0 &&
        (macPath.size() == root.size() || macPath[root.size()] == '/')) {
        macPath = macPath.size() == root.size() ? "/" : macPath.substr(root.size());
    }
    request["path"] = macPath;
    request["flags"] = flags;
    Json::Value reply;
    std::string error;
    if (!macsim::simRequest(request, reply, error)) {
        errno = EIO;
        return -1;
    }
    if (reply["result"].asInt() != 0) {
        errno = macsim::errnoFromName(reply["errno"].asString());
        return -1;
    }
    return 0;
}
